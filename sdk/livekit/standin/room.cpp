// The client room: its lifetime, the join and leave, what it knows.
#include "server_room.h"

#include <thread>

namespace livekit {

namespace {

// Implements the client's side of a room: connect takes it through lookup, admission, a simulated
// delay and the final join, and the destructor takes it down again. State shared with the server
// and the media threads sits in Impl under its mutex. Calls to the server are made on a copied
// pointer with that mutex released, because the Impl methods by which the server reports back lock
// it too. Workers are likewise stopped outside the lock.
template<typename Worker>
void stopAll(std::map<TrackKey, std::shared_ptr<Worker>> workers)
{
	for (auto &entry : workers)
		entry.second->stop();
}

} // namespace

bool Room::Impl::joined() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return phase == Phase::Joined;
}

Room::Room() : impl_(std::make_shared<Impl>(this))
{
	// attachRequests takes its weak pointer from self, so this has to be set before publications
	// are made.
	impl_->self = impl_;
	impl_->events.start(impl_);
}

Room::~Room()
{
	std::shared_ptr<detail::ServerRoomImpl> server;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		server = impl_->server;
	}
	if (server)
		server->clientDestroyed(impl_);
	impl_->leave();

	std::map<TrackKey, std::shared_ptr<detail::VideoWorker>> video;
	std::map<TrackKey, std::shared_ptr<detail::AudioWorker>> audio;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		// Swapped out under the lock and stopped after it, since stopping waits for a running
		// callback that may itself call into the room.
		video.swap(impl_->video);
		audio.swap(impl_->audio);
		impl_->server.reset();
	}
	stopAll(std::move(video));
	stopAll(std::move(audio));
	impl_->events.stop();
}

void Room::setDelegate(RoomDelegate *delegate)
{
	impl_->delegate.set(delegate);
}

bool Room::connect(const std::string &url, const std::string &token, const RoomOptions &options)
{
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		// A room that has left may connect again; a join under way or completed bars a second one.
		if (impl_->phase == Impl::Phase::Joining || impl_->phase == Impl::Phase::Joined) {
			detail::logf(detail::LogWarning, "connect to %s while already connected", url.c_str());
			return false;
		}
	}
	auto server = detail::findRoomImpl(url);
	if (!server) {
		detail::logf(detail::LogWarning, "no room at %s", url.c_str());
		return false;
	}
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		impl_->server = server;
		// beginJoin reads auto_subscribe, so it is stored before the server hears of this client.
		impl_->auto_subscribe = options.auto_subscribe;
	}
	bool admitted = server->clientJoining(impl_, url, token, options.auto_subscribe);
	if (!detail::simulateDelay(server->config().join_delay)) {
		server->clientJoinFailed(impl_);
		detail::logf(detail::LogWarning, "join to %s: no longer waited for, the SDK is stopping", url.c_str());
		return false;
	}
	// Looked at after the delay, so a refusal takes as long to come back as a success.
	if (!admitted || server->config().join_fails) {
		server->clientJoinFailed(impl_);
		detail::logf(detail::LogWarning, "join to %s refused", url.c_str());
		return false;
	}
	if (!server->clientJoined(impl_)) {
		detail::logf(detail::LogWarning, "room at %s ended during the join", url.c_str());
		return false;
	}
	detail::logf(detail::LogInfo, "joined room '%s' at %s", server->config().name.c_str(), url.c_str());
	return true;
}

bool Room::disconnect(DisconnectReason reason)
{
	std::shared_ptr<detail::ServerRoomImpl> server;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		server = impl_->server;
	}
	if (!server)
		return false;
	// A leave cut short still leaves: the stand-in's server is in-process.
	detail::simulateDelay(server->config().leave_delay);
	return server->clientLeaves(impl_, reason);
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
	auto participants = detail::lockedCopy(impl_->mutex, impl_->participants);
	// The caller gets weak pointers: they expire once the room and other holders have let go of
	// the participant, for instance after a leave.
	return {participants.begin(), participants.end()};
}

std::weak_ptr<RemoteParticipant> Room::remoteParticipant(const std::string &identity) const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	// An unknown identity gives a null pointer, and so an empty weak one.
	return impl_->findParticipant(identity);
}

} // namespace livekit
