// A join that answered after its waiter gave up still needs its
// ReadyForRoomEvent, or the engine closes the room 15 s later with a panic
// that stops every room of the process; then it is left. Not on the engine's
// thread, which must not wait for a disconnect.
#include "engine.h"

#include <thread>

namespace livekit::engine {

namespace {

// Late joins being finished; shutdown waits for them.
struct Finishing {
	std::mutex mutex;
	std::condition_variable done;
	int running = 0;
};

Finishing &finishing()
{
	static Finishing *f = new Finishing;
	return *f;
}

void finish(const proto::FfiEvent &late)
{
	const std::uint64_t room = late.connect().result().room().handle().id();
	proto::FfiRequest ready;
	ready.mutable_ready_for_room_event()->set_room_handle(room);
	if (!request(ready))
		logf(LogWarning, "a late join: the engine did not take the room's event request");
	leaveRoom(room, proto::CLIENT_INITIATED, std::chrono::seconds(5));
	logf(LogInfo, "a join that answered after its time-out was finished and left");
}

void ended()
{
	Finishing &f = finishing();
	std::lock_guard<std::mutex> lock(f.mutex);
	f.running--;
	f.done.notify_all();
}

// The late join's event and the handles it carries, until it is left.
struct LateJoin {
	proto::FfiEvent event;
	Handles handles;
};

} // namespace

void finishLateJoin(proto::FfiEvent event, Handles handles)
{
	{
		Finishing &f = finishing();
		std::lock_guard<std::mutex> lock(f.mutex);
		f.running++;
	}
	auto late = std::make_shared<LateJoin>(LateJoin{std::move(event), std::move(handles)});
	try {
		std::thread([late] {
			try {
				finish(late->event);
			} catch (const std::exception &e) {
				logf(LogError, "finishing a late join failed: %s", e.what());
			} catch (...) {
				logf(LogError, "finishing a late join failed");
			}
			late->handles = {};
			ended();
		}).detach();
	} catch (const std::exception &e) {
		logf(LogError, "could not finish a late join: %s; its room is let go", e.what());
		ended();
	}
}

bool waitForLateJoins(std::chrono::milliseconds wait)
{
	Finishing &f = finishing();
	std::unique_lock<std::mutex> lock(f.mutex);
	return f.done.wait_for(lock, wait, [&] { return f.running == 0; });
}

} // namespace livekit::engine
