// The plug-in's video path into the real obs_source_output_video, beside a
// plain memcpy of the same frame: libobs copies every async frame once, so
// that copy is the floor. No link-time wrappers here: the functions measured
// are libobs's own, with libobs's video thread running (OpenGL on the X
// display).

#include "nerla-livekit-internal.h"
#include "bench-host.h"

#include <util/platform.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Frames reach libobs at about 120 a second while its video thread ticks at
// 30 and takes what arrived, as in OBS: libobs then reuses its frame cache.
// Pushed as fast as possible with nothing consuming them, libobs would drop
// and reallocate its whole cache every 30 frames instead, which measures
// page faults rather than the video path.
constexpr auto kPace = std::chrono::milliseconds(8);

// Nanoseconds per frame of the baseline, by frame width, for the ratio.
std::map<int64_t, double> memcpy_ns;

std::vector<uint8_t> Pattern(size_t size)
{
	std::vector<uint8_t> data(size);
	for (size_t i = 0; i < size; i++)
		data[i] = static_cast<uint8_t>(i * 31);
	return data;
}

// Times body alone, once per iteration, with the pause between frames.
template<typename Body>
double TimePaced(benchmark::State &state, Body body)
{
	double total = 0;
	for (auto _ : state) {
		const auto start = std::chrono::steady_clock::now();
		body();
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		state.SetIterationTime(seconds);
		total += seconds;
		std::this_thread::sleep_for(kPace);
	}
	return state.iterations() ? total * 1e9 / static_cast<double>(state.iterations()) : 0.0;
}

// The floor: one copy of the frame into a buffer of its size, with the
// same pacing as the frames into libobs (so equally cold caches).
void Memcpy(benchmark::State &state)
{
	const size_t size = static_cast<size_t>(state.range(0) * state.range(1) * 4);
	const std::vector<uint8_t> from = Pattern(size);
	std::vector<uint8_t> to(size);
	memcpy_ns[state.range(0)] = TimePaced(state, [&] {
		std::memcpy(to.data(), from.data(), size);
		benchmark::ClobberMemory();
	});
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void ForwardVideo(benchmark::State &state)
{
	const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
	const auto host = StartHost(state, true);
	if (!host)
		return;
	obs_module_load();
	obs_source_t *source = obs_source_create("nerla_livekit_source", "bench", nullptr, nullptr);
	auto *instance = static_cast<nerla_livekit *>(obs_obj_get_data(source));
	const livekit::VideoFrame frame(width, height, livekit::VideoBufferType::RGBA,
					Pattern(static_cast<size_t>(width * height * 4)));
	// Timestamps of the host clock, so that libobs's tick takes the frames in turn.
	auto now_us = [] {
		return static_cast<int64_t>(os_gettime_ns() / 1000);
	};
	for (int i = 0; i < 30; i++) { // past the first cache fill
		ForwardVideoFrame(instance, frame, now_us());
		std::this_thread::sleep_for(kPace);
	}

	const double ns = TimePaced(state, [&] { ForwardVideoFrame(instance, frame, now_us()); });
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * width * height * 4));
	if (memcpy_ns.count(width) && memcpy_ns[width] > 0)
		state.counters["x_memcpy"] = ns / memcpy_ns[width];

	obs_source_release(source);
	WaitForDestroyQueue();
	obs_module_unload();
}

BENCHMARK(Memcpy)->Args({1280, 720})->Args({1920, 1080})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ForwardVideo)->Args({1280, 720})->Args({1920, 1080})->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
