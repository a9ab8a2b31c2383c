// Join and leave cycles of the engine backend alone (no libobs, no module)
// against a real LiveKit server with a 720p30 guest: each cycle a new Room
// joins, takes the guest's camera in RGBA until the first frame and half a
// second more, and leaves. RSS, threads and the engine handles still held,
// after each cycle; set beside nerla-soak's cycles, they tell the module's
// and libobs's share of any growth from the engine's.
//
//   netns-run nerla-engine-cycles N

#include "stack.h"

#include <livekit/engine_testing.h>
#include <livekit/livekit.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern "C" __attribute__((visibility("default"))) void blog(int, const char *, ...) {}

namespace {

void Status(long &rss_kb, int &threads)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.rfind("VmRSS:", 0) == 0)
			rss_kb = std::stol(line.substr(6));
		else if (line.rfind("Threads:", 0) == 0)
			threads = std::stoi(line.substr(8));
	}
}

} // namespace

int main(int argc, char **argv)
{
	const int n = argc > 1 ? std::atoi(argv[1]) : 0;
	if (n <= 0)
		return std::fprintf(stderr, "usage: nerla-engine-cycles N\n"), 2;
	for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
		unsetenv(name);
	Stack stack;
	std::string error;
	const nlohmann::json guest = {{"identity", "guest"}, {"name", "Guest"}, {"room", "Cycles"}, {"video", true},
				      {"audio", true},       {"width", 1280},   {"height", 720},    {"fps", 30}};
	if (!stack.start({guest}, {"viewer@Cycles"}, &error)) {
		std::fprintf(stderr, "nerla-engine-cycles: %s\n", error.c_str());
		return 1;
	}
	livekit::initialize(livekit::LogLevel::Warn);
	int failures = 0;
	long first_rss = 0, max_rss = 0, rss = 0;
	int first_threads = 0, max_threads = 0, threads = 0;
	for (int i = 0; i < n; i++) {
		{
			livekit::Room room;
			std::atomic<int> frames{0};
			bool ok = room.connect(stack.url, stack.token("viewer"), livekit::RoomOptions{});
			if (ok) {
				livekit::VideoStream::Options options;
				options.capacity = 3;
				options.format = livekit::VideoBufferType::RGBA;
				// The guest's camera may be announced just after the join.
				for (int t = 0; t < 100 && frames.load() == 0; t++) {
					if (t % 10 == 0)
						room.setOnVideoFrameCallback(
							"guest", "camera",
							[&frames](const livekit::VideoFrame &, std::int64_t) {
								frames.fetch_add(1);
							},
							options);
					std::this_thread::sleep_for(std::chrono::milliseconds(50));
				}
				ok = frames.load() > 0;
				std::this_thread::sleep_for(std::chrono::milliseconds(500));
				room.clearOnVideoFrameCallback("guest", "camera");
				room.disconnect(livekit::DisconnectReason::ClientInitiated);
			}
			failures += !ok;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
		Status(rss, threads);
		if (i == 0) {
			first_rss = rss;
			first_threads = threads;
		}
		max_rss = std::max(max_rss, rss);
		max_threads = std::max(max_threads, threads);
		std::printf("cycle %d rss_kb=%ld threads=%d handles=%lld\n", i, rss, threads,
			    static_cast<long long>(livekit::engine_testing::outstandingHandles()));
		std::fflush(stdout);
	}
	std::printf("engine cycles=%d rss_kb first=%ld last=%ld max=%ld; threads first=%d last=%d max=%d; "
		    "failures=%d\n",
		    n, first_rss, rss, max_rss, first_threads, threads, max_threads, failures);
	livekit::shutdown();
	stack.stop();
	return failures == 0 ? 0 : 1;
}
