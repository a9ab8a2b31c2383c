// The engine backend's own cost per video frame, beyond the engine: decoding
// the engine's event, queueing it and handing it to the consumer's thread
// (no copy of the picture). Beside it the engine's own conversion of a
// decoded I420 picture to RGBA, which it does for every frame of an RGBA
// stream, and a plain copy of the RGBA picture for scale.
#include <livekit/engine_testing.h>

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A consumer of the backend's frame path on stream `handle`, counting what
// reaches it, with the picture the frames point to.
struct Consumer {
	Consumer(std::uint64_t handle, int width, int height)
		: picture(static_cast<std::size_t>(width) * height * 4, 0x80),
		  stream(livekit::engine_testing::openVideoStream(
			  handle, 3, [this](const livekit::VideoFrame &frame, std::int64_t) {
				  benchmark::DoNotOptimize(frame.data());
				  delivered.fetch_add(1, std::memory_order_release);
			  }))
	{
	}
	~Consumer() { stream.reset(); }

	std::vector<std::uint8_t> picture;
	std::atomic<std::uint64_t> delivered{0};
	std::shared_ptr<void> stream;
};

// On the engine's callback thread: decode and queue. The consumer thread
// takes the frame meanwhile.
void BackendCallbackPerFrame(benchmark::State &state)
{
	const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
	Consumer consumer(1, w, h);
	std::uint64_t n = 0;
	for (auto _ : state) {
		state.PauseTiming();
		std::string event = livekit::engine_testing::videoFrameEvent(1, 0, consumer.picture.data(), w, h, n++);
		state.ResumeTiming();
		livekit::engine_testing::deliverEvent(event);
	}
	consumer.stream.reset();
	state.counters["delivered"] = static_cast<double>(consumer.delivered.load());
}
BENCHMARK(BackendCallbackPerFrame)->Args({1280, 720})->Args({1920, 1080});

// Event to callback, one frame at a time: the whole hand-over including the
// consumer thread's wake-up.
void BackendEventToCallback(benchmark::State &state)
{
	const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
	Consumer consumer(2, w, h);
	std::string event = livekit::engine_testing::videoFrameEvent(2, 0, consumer.picture.data(), w, h, 0);
	std::uint64_t sent = 0;
	for (auto _ : state) {
		livekit::engine_testing::deliverEvent(event);
		sent++;
		while (consumer.delivered.load(std::memory_order_acquire) < sent)
			std::this_thread::yield();
	}
}
BENCHMARK(BackendEventToCallback)->Args({1280, 720})->Args({1920, 1080})->UseRealTime();

void EngineI420ToRgba(benchmark::State &state)
{
	const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
	std::vector<std::uint8_t> i420(static_cast<std::size_t>(w) * h * 3 / 2, 0x80);
	if (!livekit::engine_testing::engineConvertI420ToRgba(i420.data(), w, h)) {
		state.SkipWithError("the engine did not convert");
		return;
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(livekit::engine_testing::engineConvertI420ToRgba(i420.data(), w, h));
}
BENCHMARK(EngineI420ToRgba)->Args({1280, 720})->Args({1920, 1080});

void CopyRgbaPicture(benchmark::State &state)
{
	const std::size_t size = static_cast<std::size_t>(state.range(0)) * state.range(1) * 4;
	std::vector<std::uint8_t> from(size, 0x80), to(size);
	for (auto _ : state) {
		std::memcpy(to.data(), from.data(), size);
		benchmark::DoNotOptimize(to.data());
	}
}
BENCHMARK(CopyRgbaPicture)->Args({1280, 720})->Args({1920, 1080});

} // namespace

NERLA_BENCHMARK_MAIN()
