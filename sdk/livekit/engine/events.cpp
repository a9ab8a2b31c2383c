// The engine's event callback: answers to the backend's requests, room
// events to their rooms, frames to their streams, a panic to everyone.
#include "engine.h"

#include <livekit/engine_testing.h>

#include <atomic>
#include <map>
#include <vector>

namespace livekit::engine {

namespace {

struct Routes {
	std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
	std::map<std::uint64_t, std::weak_ptr<RoomQueue>> rooms;
};

template<typename Use>
auto withRoutes(Use use)
{
	return Guarded<Routes>::instance().with(use);
}

std::atomic<bool> engine_panicked{false};
std::atomic<std::uint64_t> async_counter{0};
std::atomic<bool> waits_stopped{false};
std::atomic<std::size_t> cut_waits{0};

void onPanic(const std::string &message)
{
	engine_panicked = true;
	logf(LogError, "the engine failed and stops every room: %s", redact(message).c_str());
	std::vector<std::shared_ptr<Pending>> waiting;
	std::vector<std::shared_ptr<RoomQueue>> rooms;
	withRoutes([&](Routes &r) {
		for (auto &entry : r.pending)
			waiting.push_back(entry.second);
		r.pending.clear();
		for (auto &entry : r.rooms)
			if (auto queue = entry.second.lock())
				rooms.push_back(queue);
	});
	for (auto &p : waiting) {
		std::lock_guard<std::mutex> lock(p->mutex);
		p->done = true;
		p->event.Clear();
		p->handles = {};
		p->cv.notify_all();
	}
	for (auto &queue : rooms)
		queue->pushFirst(RoomItem{{}, {}, true});
}

void complete(std::uint64_t async_id, proto::FfiEvent &event, Handles handles)
{
	std::shared_ptr<Pending> p = withRoutes([&](Routes &r) {
		std::shared_ptr<Pending> found;
		auto it = r.pending.find(async_id);
		if (it != r.pending.end()) {
			found = it->second;
			r.pending.erase(it);
		}
		return found;
	});
	if (p) {
		std::lock_guard<std::mutex> lock(p->mutex);
		if (!p->abandoned) {
			p->event = std::move(event);
			p->handles = std::move(handles);
			p->done = true;
			p->cv.notify_all();
			return;
		}
	}
	// Nobody waits any more (a join that timed out).
	if (event.has_connect() && event.connect().has_result() && !engine_panicked) {
		logf(LogWarning, "a join answered after its time-out; finishing it and leaving the room");
		finishLateJoin(std::move(event), std::move(handles));
	}
}

void onRoomEvent(proto::FfiEvent &event, Handles handles)
{
	auto queue = withRoutes([&](Routes &r) {
		auto it = r.rooms.find(event.room_event().room_handle());
		return it == r.rooms.end() ? nullptr : it->second.lock();
	});
	// A stopped queue lets go of the event and its handles.
	if (queue)
		queue->push(RoomItem{std::move(*event.mutable_room_event()), std::move(handles), false});
}

void route(proto::FfiEvent &event)
{
	switch (event.message_case()) {
	case proto::FfiEvent::kVideoStreamEvent:
		return onVideo(event.video_stream_event());
	case proto::FfiEvent::kAudioStreamEvent:
		return onAudio(event.audio_stream_event());
	case proto::FfiEvent::kLogs:
		return logRecords(event.logs());
	case proto::FfiEvent::kPanic:
		return onPanic(event.panic().message());
	default:
		break;
	}
	Handles handles(event);
	switch (event.message_case()) {
	case proto::FfiEvent::kRoomEvent:
		return onRoomEvent(event, std::move(handles));
	case proto::FfiEvent::kConnect:
		return complete(event.connect().async_id(), event, std::move(handles));
	case proto::FfiEvent::kDisconnect:
		return complete(event.disconnect().async_id(), event, std::move(handles));
	default:
		return; // nothing of ours: its handles go with it
	}
}

} // namespace

// Runs on the engine's threads, several at once: decodes and queues, never
// waits for a consumer and never calls back into the engine but to drop.
void onEvent(const std::uint8_t *data, std::size_t len)
{
	try {
		proto::FfiEvent event;
		if (event.ParseFromArray(data, static_cast<int>(len)))
			route(event);
	} catch (const std::exception &e) {
		// Nothing may unwind into the engine.
		logf(LogError, "an engine event could not be handled: %s", e.what());
	} catch (...) {
		logf(LogError, "an engine event could not be handled");
	}
}

bool panicked()
{
	return engine_panicked.load();
}

std::uint64_t nextAsyncId()
{
	// Far from the small ids the engine's own requests use.
	return (std::uint64_t{0x6e65726c} << 32) + async_counter.fetch_add(1) + 1;
}

std::shared_ptr<Pending> expect(std::uint64_t async_id)
{
	auto p = std::make_shared<Pending>();
	withRoutes([&](Routes &r) { r.pending[async_id] = p; });
	return p;
}

void forget(std::uint64_t async_id)
{
	withRoutes([&](Routes &r) { r.pending.erase(async_id); });
}

bool waitsStopped()
{
	return waits_stopped.load();
}

std::size_t stopWaits()
{
	std::vector<std::shared_ptr<Pending>> waiting;
	withRoutes([&](Routes &r) {
		waits_stopped = true;
		for (auto &entry : r.pending)
			waiting.push_back(entry.second);
	});
	// Under each waiter's lock, so that none checks before the flag and
	// sleeps after the notice.
	for (auto &p : waiting) {
		std::lock_guard<std::mutex> lock(p->mutex);
		p->cv.notify_all();
	}
	return waiting.size();
}

void countCutWait()
{
	cut_waits++;
}

std::size_t cutWaits()
{
	return cut_waits.load();
}

bool leaveRoom(std::uint64_t room_handle, proto::DisconnectReason reason, std::chrono::milliseconds wait)
{
	proto::FfiRequest req;
	auto *d = req.mutable_disconnect();
	d->set_room_handle(room_handle);
	d->set_reason(reason);
	const std::uint64_t async_id = nextAsyncId();
	d->set_request_async_id(async_id);
	// Registered before the request: the answer may come before it returns.
	auto pending = expect(async_id);
	bool answered = true;
	if (request(req)) {
		std::unique_lock<std::mutex> lock(pending->mutex);
		answered = pending->cv.wait_for(lock, wait, [&] { return pending->done || waitsStopped(); }) &&
			   pending->done;
		if (!answered) {
			pending->abandoned = true;
			if (waitsStopped())
				countCutWait();
		}
		pending->event.Clear();
		pending->handles = {};
	}
	forget(async_id);
	return answered;
}

void registerRoom(std::uint64_t room_handle, const std::shared_ptr<RoomQueue> &queue)
{
	withRoutes([&](Routes &r) {
		r.rooms[room_handle] = queue;
		if (engine_panicked)
			queue->pushFirst(RoomItem{{}, {}, true});
	});
}

void unregisterRoom(std::uint64_t room_handle)
{
	withRoutes([&](Routes &r) { r.rooms.erase(room_handle); });
}

} // namespace livekit::engine

namespace livekit::engine_testing {

std::string panicEvent(const std::string &message)
{
	engine::proto::FfiEvent event;
	event.mutable_panic()->set_message(message);
	return event.SerializeAsString();
}

void deliverEvent(const std::string &event)
{
	engine::onEvent(reinterpret_cast<const std::uint8_t *>(event.data()), event.size());
}

bool panicked()
{
	return engine::panicked();
}

std::size_t awaitedAnswers()
{
	return engine::withRoutes([](engine::Routes &r) { return r.pending.size(); });
}

} // namespace livekit::engine_testing
