// The stand-in's own cost per delivered RGBA frame: the test pattern made as
// its generator makes it, handed to the server, queued and delivered to a
// callback that does nothing.
#include "test_support.h"

#include <livekit/livekit.h>
#include <livekit/testing/local_server.h>

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <atomic>
#include <thread>

namespace lkt = livekit::testing;

namespace {

void FramePatternOnly(benchmark::State &state)
{
	const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
	std::uint64_t n = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(lkt::makeTestPatternFrame(width, height, n++));
	state.SetItemsProcessed(state.iterations());
}

void FrameGeneratedAndDelivered(benchmark::State &state)
{
	const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
	lkt::RoomConfig config;
	config.url = "wss://bench.test";
	config.tokens = {"token"};
	auto server = lkt::registerRoom(config);
	server->addParticipant("alice", "Alice");
	server->publishTrack("alice", livekit::TrackKind::KIND_VIDEO, "camera");
	livekit::Room room;
	if (!room.connect(config.url, "token", livekit::RoomOptions{})) {
		state.SkipWithError("join failed");
		return;
	}
	std::atomic<std::uint64_t> delivered{0};
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const livekit::VideoFrame &, std::int64_t) { delivered.fetch_add(1); },
		livekit::VideoStream::Options{});

	std::uint64_t n = 0;
	for (auto _ : state) {
		server->pushVideoFrame("alice", "camera", lkt::makeTestPatternFrame(width, height, n), n * 33333);
		++n;
		// One frame in flight, so that every frame is delivered, none dropped.
		while (delivered.load() < n)
			std::this_thread::yield();
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * width * height * 4);
	room.clearOnVideoFrameCallback("alice", livekit_test::sidOf(room, "alice", "camera"));
	lkt::unregisterRoom(config.url);
}

BENCHMARK(FramePatternOnly)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameGeneratedAndDelivered)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

} // namespace

NERLA_BENCHMARK_MAIN()
