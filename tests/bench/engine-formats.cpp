// What a frame of a real 720p30 guest costs the process on LiveKit's engine
// and the backend: a room joined to a real LiveKit server, the guest's
// camera subscribed, in interleaved phases of
//
//   none  no frame callback (the engine receives the track; nothing asked)
//   i420  a callback asking the engine's native format (no conversion)
//   rgba  a callback asking RGBA, as the module does (the engine converts)
//
// CPU seconds of the process per second of wall time (/proc/self/stat) and
// frames per second of each phase; the differences per frame are the
// delivery's own cost (i420 - none: the engine's event, the backend's decode,
// queue, hand-over and buffer drop) and the conversion's (rgba - i420). Also
// the time from the frame's timestamp to the callback, when the engine's
// timestamps are on this machine's monotonic clock.
//
//   netns-run nerla-engine-formats SECONDS ROUNDS [WIDTHxHEIGHT]

#include "process-figures.h"
#include "stack.h"

#include <livekit/livekit.h>

#include "track-sid.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::int64_t MonotonicUs()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double Median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

struct Counter {
	std::mutex mutex;
	std::uint64_t frames = 0;
	std::vector<double> lag_ms; // callback time minus the frame's timestamp
	std::int64_t first_stamp = 0, first_now = 0;
};

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return std::fprintf(stderr, "usage: nerla-engine-formats SECONDS ROUNDS [WIDTHxHEIGHT]\n"), 2;
	const int phase_s = std::atoi(argv[1]), rounds = std::atoi(argv[2]);
	int width = 1280, height = 720;
	if (argc > 3 && std::sscanf(argv[3], "%dx%d", &width, &height) != 2)
		return 2;
	if (phase_s <= 0 || rounds <= 0 || width <= 0 || height <= 0)
		return 2;
	// The engine's signalling would go through http_proxy; the server is local.
	for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
		unsetenv(name);

	Stack stack;
	std::string error;
	const nlohmann::json publisher = {{"identity", "guest"}, {"name", "Guest"}, {"room", "Formats"},
					  {"video", true},       {"audio", false},  {"width", width},
					  {"height", height},    {"fps", 30}};
	if (!stack.start({publisher}, {"viewer@Formats"}, &error)) {
		std::fprintf(stderr, "nerla-engine-formats: %s\n", error.c_str());
		return 1;
	}
	livekit::initialize(livekit::LogLevel::Warn);
	int status = 0;
	{
		livekit::Room room;
		if (!room.connect(stack.url, stack.token("viewer"), livekit::RoomOptions{})) {
			std::fprintf(stderr, "nerla-engine-formats: the join failed\n");
			return 1;
		}
		// The guest's camera is subscribed at the join or soon after.
		for (int i = 0; i < 100 && room.remoteParticipant("guest").expired(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		std::this_thread::sleep_for(std::chrono::seconds(2));

		const char *names[] = {"none", "i420", "rgba"};
		std::map<std::string, std::vector<double>> cpu, fps, lag;
		for (int r = 0; r < rounds; r++) {
			for (int i = 0; i < 3; i++) {
				// Every other round backwards, against a slow drift.
				const std::string name = names[r % 2 == 0 ? i : 2 - i];
				auto counter = std::make_shared<Counter>();
				if (name != "none") {
					livekit::VideoStream::Options options;
					options.capacity = 3;
					options.format = name == "rgba" ? livekit::VideoBufferType::RGBA
									: livekit::VideoBufferType::I420;
					room.setOnVideoFrameCallback(
						"guest", SidOf(room, "guest", "camera"),
						[counter](const livekit::VideoFrame &frame, std::int64_t stamp_us) {
							const std::int64_t now = MonotonicUs();
							volatile std::uint8_t touch =
								frame.data()[frame.dataSize() / 2];
							(void)touch;
							std::lock_guard<std::mutex> lock(counter->mutex);
							if (counter->frames++ == 0) {
								counter->first_stamp = stamp_us;
								counter->first_now = now;
							}
							counter->lag_ms.push_back(static_cast<double>(now - stamp_us) /
										  1000.0);
						},
						options);
				}
				// Frames of the new stream settle (a key frame, the queue).
				std::this_thread::sleep_for(std::chrono::seconds(2));
				std::uint64_t frames_before;
				{
					std::lock_guard<std::mutex> lock(counter->mutex);
					frames_before = counter->frames;
					counter->lag_ms.clear();
				}
				const double cpu_before = ProcessCpuSeconds();
				const auto start = std::chrono::steady_clock::now();
				std::this_thread::sleep_for(std::chrono::seconds(phase_s));
				const double cpu_after = ProcessCpuSeconds();
				const double wall =
					std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
				room.clearOnVideoFrameCallback("guest", SidOf(room, "guest", "camera"));
				std::lock_guard<std::mutex> lock(counter->mutex);
				const double rate = static_cast<double>(counter->frames - frames_before) / wall;
				const double share = (cpu_after - cpu_before) / wall;
				const double lag_median = Median(counter->lag_ms);
				cpu[name].push_back(share);
				fps[name].push_back(rate);
				lag[name].push_back(lag_median);
				std::printf("round %d %s cpu_s_per_s=%.4f frames_per_s=%.1f stamp_to_callback_ms=%.1f "
					    "(first stamp %lld us, clock %lld us)\n",
					    r, name.c_str(), share, rate, lag_median,
					    static_cast<long long>(counter->first_stamp),
					    static_cast<long long>(counter->first_now));
				std::fflush(stdout);
				if (name != "none" && rate < 1)
					status = 1;
			}
		}
		const double none = Median(cpu["none"]), i420 = Median(cpu["i420"]), rgba = Median(cpu["rgba"]);
		const double rate = std::max(1.0, (Median(fps["i420"]) + Median(fps["rgba"])) / 2);
		for (const char *name : names)
			std::printf("%s median cpu_s_per_s=%.4f frames_per_s=%.1f stamp_to_callback_ms=%.1f\n", name,
				    Median(cpu[name]), Median(fps[name]), Median(lag[name]));
		std::printf("per frame at %dx%d: delivery (i420 - none) %.0f us CPU, conversion (rgba - i420) %.0f "
			    "us CPU; stamp to callback rgba - i420 %.2f ms\n",
			    width, height, (i420 - none) / rate * 1e6, (rgba - i420) / rate * 1e6,
			    Median(lag["rgba"]) - Median(lag["i420"]));
		room.disconnect(livekit::DisconnectReason::ClientInitiated);
	}
	stack.stop();
	return status;
}
