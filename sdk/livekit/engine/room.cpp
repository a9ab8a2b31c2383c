// A room over the engine: its life, its event thread and what it shows of
// the remote side.
#include "room.h"

namespace livekit {

namespace proto = engine::proto;
using engine::LogError;
using engine::logf;
using engine::LogWarning;

namespace {

constexpr auto kDisconnectWait = std::chrono::seconds(5);

} // namespace

// The pointer leads into the `remotes` vector, so adding or removing a participant can invalidate
// it: use it under `mutex` and do not keep it.
Room::Impl::Remote *Room::Impl::findRemote(const std::string &identity)
{
	for (auto &remote : remotes)
		if (remote.participant->identity() == identity)
			return &remote;
	return nullptr;
}

const Room::Impl::Remote *Room::Impl::findRemote(const std::string &identity) const
{
	return const_cast<Impl *>(this)->findRemote(identity);
}

void Room::Impl::releaseHandles()
{
	// Streams are made from the subscribed tracks, so they close before `remotes.clear()` drops
	// the track handles. A repeated call finds everything empty and does nothing.
	closeAllStreams();
	remotes.clear();
	if (room_handle) {
		engine::unregisterRoom(room_handle.id());
		room_handle.reset();
	}
}

void Room::Impl::deliver(const detail::Dispatch &dispatch)
{
	if (!dispatch)
		return;
	// A handler's fault must not end the room's event thread.
	try {
		dispatch(delegate, *owner);
	} catch (const std::exception &e) {
		logf(LogError, "a room event handler failed: %s", e.what());
	} catch (...) {
		logf(LogError, "a room event handler failed");
	}
}

// After a panic the room is gone: once told so, the delegate hears nothing
// more.
void Room::Impl::handle(engine::RoomItem &item)
{
	if (item.panic) {
		if (failed)
			return;
		failed = true;
		{
			// The lock ends before the deliveries below: a handler may call getters such as
			// remoteParticipants(), which take the same non-recursive mutex. With the phase at
			// Left, a later disconnect() asks the engine for no leave but still releases the
			// handles.
			std::lock_guard<std::mutex> lock(mutex);
			if (phase == Phase::Joined)
				phase = Phase::Left;
		}
		ConnectionStateChangedEvent state;
		state.state = ConnectionState::Disconnected;
		deliver(detail::eventFor(&RoomDelegate::onConnectionStateChanged, state));
		DisconnectedEvent gone;
		gone.reason = DisconnectReason::UnknownReason;
		deliver(detail::eventFor(&RoomDelegate::onDisconnected, gone));
		return;
	}
	if (failed)
		return;
	detail::Dispatch dispatch = apply(item);
	item.handles = {}; // what the model did not claim
	deliver(dispatch);
}

Room::Room() : impl_(std::make_shared<Impl>())
{
	impl_->owner = this;
	// Weak, since a shared pointer to itself would keep the Impl alive for good.
	impl_->self = impl_;
}

Room::~Room()
{
	disconnect(DisconnectReason::ClientInitiated);
	impl_->stopSinks();
	impl_->queue->stop();
	std::lock_guard<std::mutex> lock(impl_->mutex);
	// Events can still be handled between disconnect() and the queue's stop, so the handles are
	// let go a second time once it has stopped.
	impl_->releaseHandles();
}

void Room::setDelegate(RoomDelegate *delegate)
{
	impl_->delegate.set(delegate);
}

// True only for the call that takes the room from Joined to Left, even if the engine does not
// answer. The wait for the engine runs without `mutex`, so getters and events are not held up by
// it for as much as five seconds.
bool Room::disconnect(DisconnectReason reason)
{
	std::uint64_t handle;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		if (impl_->phase == Impl::Phase::Idle)
			return false;
		bool was_joined = impl_->phase == Impl::Phase::Joined;
		impl_->phase = Impl::Phase::Left;
		impl_->closeAllStreams();
		// Zero means no leave is asked for below, as when the room had already left or a panic had
		// ended it.
		handle = was_joined ? impl_->room_handle.id() : 0;
		if (impl_->room_handle)
			engine::unregisterRoom(impl_->room_handle.id());
	}
	if (handle && !engine::panicked() &&
	    !engine::leaveRoom(handle, static_cast<proto::DisconnectReason>(reason), kDisconnectWait))
		logf(LogWarning, "leaving the room: no answer from the engine");
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->releaseHandles();
	return handle != 0;
}

std::string Room::name() const
{
	return detail::lockedCopy(impl_->mutex, impl_->name);
}

std::string Room::metadata() const
{
	return detail::lockedCopy(impl_->mutex, impl_->metadata);
}

std::vector<std::weak_ptr<RemoteParticipant>> Room::remoteParticipants() const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	std::vector<std::weak_ptr<RemoteParticipant>> out;
	for (const auto &remote : impl_->remotes)
		out.push_back(remote.participant);
	return out;
}

std::weak_ptr<RemoteParticipant> Room::remoteParticipant(const std::string &identity) const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	const auto *remote = impl_->findRemote(identity);
	// An unknown identity gives an empty weak pointer, whose lock() is null.
	return remote ? remote->participant : nullptr;
}

} // namespace livekit
