// The plug-in's video path into the real obs_source_output_video, against the
// smallest async source fed the same frames: libobs copies every async frame
// once, and that copy is what any source pays. The two sides take turns frame
// by frame within each iteration, in an order drawn afresh for every pair, so
// that drifts of the machine's load and caches, and the beat against
// libobs's tick, fall on both alike. A control run puts a second reference
// source in the plug-in's place: its ratio shows what the method itself
// reads into two equal sides. No link-time wrappers: the functions measured
// are libobs's own, with its video thread running (OpenGL on the X display)
// and taking the frames.

#include "nerla-instance.h"
#include "nerla-media.h"
#include "bench-host.h"
#include "reference-source.h"

#include <util/platform.h>

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

// A frame every 8 ms, so about 60 a second into each source, while libobs's
// video thread ticks at 30 and takes what arrived, as in OBS: libobs then
// reuses its frame cache. Pushed as fast as possible with nothing consuming
// them, libobs would drop and reallocate its whole cache every 30 frames
// instead, which measures page faults rather than the video path. Batches of
// several frames per side did that too: a source left alone for a batch had
// cache frames freed as unused and faulted in again.
constexpr auto kPace = std::chrono::milliseconds(8);

std::vector<uint8_t> Pattern(size_t size)
{
	std::vector<uint8_t> data(size);
	for (size_t i = 0; i < size; i++)
		data[i] = static_cast<uint8_t>(i * 31);
	return data;
}

// Timestamps of the host clock, so that libobs's tick takes the frames in turn.
int64_t NowUs()
{
	return static_cast<int64_t>(os_gettime_ns() / 1000);
}

// Feeds both sides in turns, in an order drawn from seed, and keeps the
// seconds each feed took per side.
template<typename Feed>
void TimeInTurns(benchmark::State &state, const Feed &feed, unsigned seed, std::vector<double> (&seconds)[2])
{
	for (int i = 0; i < 60; i++) { // past the first cache fill of both
		feed(i % 2);
		std::this_thread::sleep_for(kPace);
	}
	std::mt19937 order(seed);
	for (auto _ : state) {
		const int first = static_cast<int>(order() & 1);
		double iteration = 0;
		for (int side : {first, 1 - first}) {
			const auto start = std::chrono::steady_clock::now();
			feed(side);
			const double s =
				std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			seconds[side].push_back(s);
			iteration += s;
			std::this_thread::sleep_for(kPace);
		}
		state.SetIterationTime(iteration);
	}
}

// Side 0 is the one measured (the plug-in, or in the control a second
// reference source), side 1 the reference.
void Interleaved(benchmark::State &state, bool control)
{
	const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
	if (!StartHost(state))
		return;
	obs_source_t *measured = control ? obs_source_create(kReferenceSourceId, "control", nullptr, nullptr)
					 : obs_source_create("nerla_livekit_source", "plugin", nullptr, nullptr);
	obs_source_t *reference = obs_source_create(kReferenceSourceId, "reference", nullptr, nullptr);
	auto *instance = control ? nullptr : static_cast<nerla_livekit *>(obs_obj_get_data(measured));
	const livekit::VideoFrame frame(width, height, livekit::VideoBufferType::RGBA,
					Pattern(static_cast<size_t>(width * height * 4)));
	auto feed = [&](int side) {
		if (side == 1)
			FeedReferenceVideo(reference, frame, NowUs());
		else if (control)
			FeedReferenceVideo(measured, frame, NowUs());
		else
			NerlaForwardVideoFrame(instance, frame, NowUs());
	};

	std::vector<double> seconds[2];
	TimeInTurns(state, feed, 12345, seconds);
	// Medians: a frame that meets a page fault or a preempted thread costs
	// milliseconds, and a few of them would decide a mean.
	const double measured_us = MedianOf(seconds[0]) * 1e6, reference_us = MedianOf(seconds[1]) * 1e6;
	if (reference_us > 0) {
		state.counters[control ? "control_us" : "plugin_us"] = measured_us;
		state.counters["reference_us"] = reference_us;
		state.counters["overhead_us"] = measured_us - reference_us;
		state.counters["x_reference"] = measured_us / reference_us;
	}
	state.SetBytesProcessed(static_cast<int64_t>(seconds[0].size() + seconds[1].size()) * width * height * 4);

	obs_source_release(measured);
	obs_source_release(reference);
	WaitForDestroyQueue();
}

void PluginAgainstReference(benchmark::State &state)
{
	Interleaved(state, false);
}

void ControlAgainstReference(benchmark::State &state)
{
	Interleaved(state, true);
}

// libobs's copy of a frame as the module hands it over (RGBA) against the
// engine's native I420 of the same size, which a source could pass instead:
// two reference sources by turns, as above. What keeping RGBA costs libobs.
void RgbaAgainstI420(benchmark::State &state)
{
	const auto width = static_cast<uint32_t>(state.range(0)), height = static_cast<uint32_t>(state.range(1));
	if (!StartHost(state))
		return;
	obs_source_t *rgba = obs_source_create(kReferenceSourceId, "rgba", nullptr, nullptr);
	obs_source_t *i420 = obs_source_create(kReferenceSourceId, "i420", nullptr, nullptr);
	const std::vector<uint8_t> rgba_data = Pattern(static_cast<size_t>(width) * height * 4);
	const std::vector<uint8_t> i420_data = Pattern(static_cast<size_t>(width) * height * 3 / 2);
	auto feed = [&](int side) {
		obs_source_frame out = {};
		out.width = width;
		out.height = height;
		out.timestamp = os_gettime_ns();
		if (side == 0) {
			out.format = VIDEO_FORMAT_RGBA;
			out.data[0] = const_cast<uint8_t *>(rgba_data.data());
			out.linesize[0] = width * 4;
		} else {
			out.format = VIDEO_FORMAT_I420;
			uint8_t *y = const_cast<uint8_t *>(i420_data.data());
			out.data[0] = y;
			out.data[1] = y + width * height;
			out.data[2] = out.data[1] + (width / 2) * (height / 2);
			out.linesize[0] = width;
			out.linesize[1] = out.linesize[2] = width / 2;
			video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, out.color_matrix,
						    out.color_range_min, out.color_range_max);
		}
		obs_source_output_video(side == 0 ? rgba : i420, &out);
	};
	std::vector<double> seconds[2];
	TimeInTurns(state, feed, 54321, seconds);
	const double rgba_us = MedianOf(seconds[0]) * 1e6, i420_us = MedianOf(seconds[1]) * 1e6;
	if (i420_us > 0) {
		state.counters["rgba_us"] = rgba_us;
		state.counters["i420_us"] = i420_us;
		state.counters["x_i420"] = rgba_us / i420_us;
	}
	obs_source_release(rgba);
	obs_source_release(i420);
	WaitForDestroyQueue();
}

// 720p and 1080p frames, timed frame by frame.
void FrameSizes(benchmark::internal::Benchmark *b)
{
	b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond)->Apply(ManualTimeWithSpread);
}

BENCHMARK(PluginAgainstReference)->Apply(FrameSizes);
BENCHMARK(ControlAgainstReference)->Apply(FrameSizes);
BENCHMARK(RgbaAgainstI420)->Apply(FrameSizes);

} // namespace

NERLA_BENCHMARK_MAIN()
