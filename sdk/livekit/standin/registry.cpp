// The local server's registry of rooms, and the stand-in's start and end.
#include "server_room.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace livekit::detail {

// Holds the process-wide table of rooms by url, the scheduler for scenario events and the
// interruptible wait behind simulated delays. Registering, finding and removing rooms go through
// one mutex, and rooms taken out of the table are stopped after it is released. Ending activity
// stops the timers before the generators, since a late event could start a generator again. The
// delays have a lock and a stop flag of their own, apart from the registry.
std::string nextSid(const char *prefix)
{
	static std::atomic<std::uint64_t> counter{0};
	char text[48];
	// The number is padded to 12 digits, so prefix "TR" on the first call gives "TR_000000000001";
	// snprintf cuts the text at 47 characters.
	std::snprintf(text, sizeof(text), "%s_%012llu", prefix, static_cast<unsigned long long>(++counter));
	return text;
}

namespace {

// One object, so that at exit the scenario timers stop before the rooms go.
struct Registry {
	std::mutex mutex;
	std::map<std::string, std::shared_ptr<ServerRoomImpl>> rooms;
	Scheduler timers;

	~Registry()
	{
		timers.stop();
		for (auto &entry : rooms)
			entry.second->stopGenerators();
	}
};

Registry &registry()
{
	static Registry instance;
	return instance;
}

// Copies the pointers under the lock, so a caller can work on the rooms without holding it, and a
// room removed meanwhile stays alive.
std::vector<std::shared_ptr<ServerRoomImpl>> allRooms()
{
	std::vector<std::shared_ptr<ServerRoomImpl>> rooms;
	auto &reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);
	for (auto &entry : reg.rooms)
		rooms.push_back(entry.second);
	return rooms;
}

} // namespace

Scheduler &scheduler()
{
	return registry().timers;
}

void stopScenarioTimers()
{
	scheduler().stop();
}

std::shared_ptr<ServerRoomImpl> findRoomImpl(const std::string &url)
{
	auto &reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);
	auto it = reg.rooms.find(url);
	return it == reg.rooms.end() ? nullptr : it->second;
}

namespace {

struct Delays {
	std::mutex mutex;
	std::condition_variable stop;
	bool stopped = false;
	std::size_t waiting = 0;
};

Delays &delays()
{
	// Not deleted, so a thread still in simulateDelay at exit keeps a valid mutex and condition
	// variable.
	static Delays *d = new Delays;
	return *d;
}

} // namespace

bool simulateDelay(std::chrono::milliseconds delay)
{
	Delays &d = delays();
	std::unique_lock<std::mutex> lock(d.mutex);
	d.waiting++;
	// wait_for returns the predicate's value: false after the full delay, true once stopDelays has
	// run. The flag stays set, so later calls return false at once, even for a zero delay.
	const bool cut = d.stop.wait_for(lock, delay, [&] { return d.stopped; });
	d.waiting--;
	return !cut;
}

std::size_t stopDelays()
{
	Delays &d = delays();
	std::lock_guard<std::mutex> lock(d.mutex);
	d.stopped = true;
	d.stop.notify_all();
	// Read under the lock, before the woken threads can count themselves out: two joins in their
	// delay give 2.
	return d.waiting;
}

void stopAllActivity()
{
	stopScenarioTimers();
	for (auto &room : allRooms())
		room->stopGenerators();
}

} // namespace livekit::detail

namespace livekit::testing {

std::shared_ptr<ServerRoom> registerRoom(const RoomConfig &config)
{
	auto room = std::make_shared<detail::ServerRoomImpl>(config);
	std::shared_ptr<detail::ServerRoomImpl> replaced;
	{
		auto &reg = detail::registry();
		std::lock_guard<std::mutex> lock(reg.mutex);
		// A new url gets an empty slot here, so replaced stays null and there is nothing to stop.
		replaced = std::move(reg.rooms[config.url]);
		reg.rooms[config.url] = room;
	}
	if (replaced)
		replaced->stopGenerators();
	return room;
}

void unregisterRoom(const std::string &url)
{
	std::shared_ptr<detail::ServerRoomImpl> removed;
	{
		auto &reg = detail::registry();
		std::lock_guard<std::mutex> lock(reg.mutex);
		auto it = reg.rooms.find(url);
		if (it == reg.rooms.end())
			return;
		removed = std::move(it->second);
		reg.rooms.erase(it);
	}
	removed->stopGenerators();
}

std::shared_ptr<ServerRoom> findRoom(const std::string &url)
{
	return detail::findRoomImpl(url);
}

namespace {
std::atomic<bool> unusable_flag{false};
}

void setUnusable(bool unusable)
{
	unusable_flag.store(unusable);
}

void resetServer()
{
	unusable_flag.store(false);
	detail::stopScenarioTimers();
	std::map<std::string, std::shared_ptr<detail::ServerRoomImpl>> removed;
	{
		auto &reg = detail::registry();
		std::lock_guard<std::mutex> lock(reg.mutex);
		removed.swap(reg.rooms);
	}
	for (auto &entry : removed)
		entry.second->stopGenerators();
}

} // namespace livekit::testing

namespace livekit {

bool initialize(const LogLevel &level)
{
	// Comes before the scenario is loaded, so its messages are already filtered by this level.
	detail::setLogThreshold(level);
	const char *path = std::getenv("LIVEKIT_STANDIN_SCENARIO");
	// A bad scenario is logged and loads nothing; the SDK still starts.
	if (path && *path)
		testing::loadScenarioFile(path, nullptr);
	return true;
}

void shutdown()
{
	detail::stopAllActivity();
}

std::size_t stopWaiting()
{
	return detail::stopDelays();
}

bool unusable()
{
	return testing::unusable_flag.load();
}

} // namespace livekit
