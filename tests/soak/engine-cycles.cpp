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

#include "track-sid.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
	UnsetProxies();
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
	std::vector<double> to_frame;
	for (int i = 0; i < n; i++) {
		double joined_ms = 0, frame_ms = 0;
		{
			livekit::Room room;
			std::atomic<int> frames{0};
			std::atomic<std::int64_t> first_ns{0};
			const auto start = std::chrono::steady_clock::now();
			bool ok = room.connect(stack.url, stack.token("viewer"), livekit::RoomOptions{});
			joined_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
					    .count();
			if (ok) {
				livekit::VideoStream::Options options;
				options.capacity = 3;
				options.format = livekit::VideoBufferType::RGBA;
				// Set once; again only when no frame came in two seconds.
				for (int t = 0; t < 100 && frames.load() == 0; t++) {
					if (t % 40 == 0)
						room.setOnVideoFrameCallback(
							"guest", SidOf(room, "guest", "camera"),
							[&frames, &first_ns](const livekit::VideoFrame &,
									     std::int64_t) {
								if (frames.fetch_add(1) == 0)
									first_ns.store(std::chrono::steady_clock::now()
											       .time_since_epoch()
											       .count());
							},
							options);
					std::this_thread::sleep_for(std::chrono::milliseconds(50));
				}
				ok = frames.load() > 0;
				if (ok) {
					frame_ms = static_cast<double>(first_ns.load() -
								       start.time_since_epoch().count()) /
						   1e6;
					to_frame.push_back(frame_ms);
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(500));
				room.clearOnVideoFrameCallback("guest", SidOf(room, "guest", "camera"));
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
		std::printf("cycle %d joined_ms=%.1f first_frame_ms=%.1f rss_kb=%ld threads=%d handles=%lld\n", i,
			    joined_ms, frame_ms, rss, threads,
			    static_cast<long long>(livekit::engine_testing::outstandingHandles()));
		std::fflush(stdout);
	}
	std::printf("engine cycles=%d rss_kb first=%ld last=%ld max=%ld; threads first=%d last=%d max=%d; "
		    "failures=%d\n",
		    n, first_rss, rss, max_rss, first_threads, threads, max_threads, failures);
	std::sort(to_frame.begin(), to_frame.end());
	if (!to_frame.empty())
		std::printf("join_to_first_frame_ms median=%.1f min=%.1f max=%.1f n=%zu\n",
			    to_frame[to_frame.size() / 2], to_frame.front(), to_frame.back(), to_frame.size());
	livekit::shutdown();
	stack.stop();
	return failures == 0 ? 0 : 1;
}
