// Whole-path costs with real rooms of the stand-in and the development access
// service on loopback, libobs's real output functions (no wrappers):
//
// - CPU used by 8 sources bound to 8 participants at 720p30, against the
//   stand-in's own cost for the same 8 generators delivering to a callback
//   that does nothing. Both in CPU seconds of the whole process per second of
//   wall time; the ratio is a counter of the second.
// - Time from the Connect click (through the panel's button) to the first
//   frame reaching the host, beyond the join delay the room is configured with.

#include "nerla-livekit-internal.h"
#include "bench-host.h"

#include <dev-service.h>
#include <livekit/testing/local_server.h>

#include <benchmark/benchmark.h>
#include <obs.hpp>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lkt = livekit::testing;

namespace {

constexpr const char *kUrl = "ws://127.0.0.1:7880/bench";
constexpr const char *kToken = "bench-token";
constexpr int kParticipants = 8;

double ProcessCpuSeconds()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Identity(int i)
{
	return "p" + std::to_string(i);
}

// A room with participants publishing one camera each, and the meeting "m"
// of an access service that hands out its address.
struct Scene {
	std::shared_ptr<lkt::ServerRoom> room;
	std::unique_ptr<nerla_dev::DevService> service;

	explicit Scene(int participants, std::chrono::milliseconds join_delay = std::chrono::milliseconds(0))
	{
		lkt::RoomConfig config;
		config.url = kUrl;
		config.tokens = {kToken};
		config.name = "Bench";
		config.join_delay = join_delay;
		room = lkt::registerRoom(config);
		for (int i = 0; i < participants; i++) {
			room->addParticipant(Identity(i), "Camera " + std::to_string(i));
			room->publishTrack(Identity(i), livekit::TrackKind::KIND_VIDEO, "cam");
		}
		nerla_dev::Meeting meeting;
		meeting.code = "m";
		meeting.token = kToken;
		meeting.ws_url = kUrl;
		meeting.has_room = true;
		meeting.room_name = "Bench";
		meeting.has_sources = true;
		meeting.sources_json = "[{\"identity\":\"p0\",\"name\":\"Camera 0\",\"isOnline\":true}]";
		service = std::make_unique<nerla_dev::DevService>(std::vector<nerla_dev::Meeting>{meeting});
		service->Start(0);
	}
	~Scene()
	{
		service->Stop();
		lkt::resetServer();
	}
	std::string Link() const { return "http://127.0.0.1:" + std::to_string(service->port()) + "/meet/m"; }
};

// Fills manual-time iterations with windows of wall time and reports the
// process's CPU seconds per wall second over all of them.
double MeasureCpu(benchmark::State &state, std::chrono::milliseconds window)
{
	double cpu = 0, wall = 0;
	for (auto _ : state) {
		const double cpu_start = ProcessCpuSeconds();
		const auto start = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(window);
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		cpu += ProcessCpuSeconds() - cpu_start;
		wall += seconds;
		state.SetIterationTime(seconds);
	}
	const double per_second = wall > 0 ? cpu / wall : 0;
	state.counters["cpu_s_per_s"] = per_second;
	return per_second;
}

double generators_cpu = 0;

// The stand-in alone: the same generators, one client room with a callback
// per camera that does nothing.
void GeneratorsOnly(benchmark::State &state)
{
	const auto host = StartHost(state, true); // the same libobs threads as below
	if (!host)
		return;
	Scene scene(kParticipants);
	livekit::Room client;
	if (!client.connect(kUrl, kToken, livekit::RoomOptions{})) {
		state.SkipWithError("join failed");
		return;
	}
	livekit::VideoStream::Options options;
	options.capacity = 3;
	for (int i = 0; i < kParticipants; i++) {
		client.setOnVideoFrameCallback(
			Identity(i), "cam",
			[](const livekit::VideoFrame &frame, int64_t) { benchmark::DoNotOptimize(frame.data()); },
			options);
		scene.room->startTestPattern(Identity(i), "cam", 1280, 720, 30);
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(300)); // generators settle
	generators_cpu = MeasureCpu(state, std::chrono::milliseconds(250));
}

void EightSourcesBound(benchmark::State &state)
{
	// With video, so that libobs's tick takes the frames and reuses its cache.
	const auto host = StartHost(state, true);
	if (!host)
		return;
	obs_module_load();
	{
		Scene scene(kParticipants);
		std::vector<obs_source_t *> sources;
		for (int i = 0; i < kParticipants; i++) {
			obs_source_t *source = obs_source_create("nerla_livekit_source",
								 ("s" + std::to_string(i)).c_str(), nullptr, nullptr);
			sources.push_back(source);
			auto *instance = static_cast<nerla_livekit *>(obs_obj_get_data(source));
			OBSDataAutoRelease settings = obs_source_get_settings(source);
			obs_data_set_string(settings, "source_identity", Identity(i).c_str());
			ConnectWorker(instance, scene.Link(), "", "Bench", "", instance->connect_run);
			Update(instance, settings); // binds participant i
			scene.room->startTestPattern(Identity(i), "cam", 1280, 720, 30);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		const double cpu = MeasureCpu(state, std::chrono::milliseconds(250));
		if (generators_cpu > 0)
			state.counters["x_generators"] = cpu / generators_cpu;
		for (obs_source_t *source : sources)
			obs_source_release(source);
		WaitForDestroyQueue();
	}
	obs_module_unload();
}

// Click to first frame: a fresh source per iteration, the first online row
// chosen by the connect worker, a room that keeps the join waiting.
void ConnectClickToFirstFrame(benchmark::State &state)
{
	const auto join_delay = std::chrono::milliseconds(state.range(0));
	const auto host = StartHost(state, false);
	if (!host)
		return;
	obs_module_load();
	{
		Scene scene(1, join_delay);
		// A fast, small pattern: the wait for the next frame is at most a
		// millisecond of the figure.
		scene.room->startTestPattern("p0", "cam", 16, 16, 1000);
		double beyond_ms = 0;
		int n = 0;
		for (auto _ : state) {
			obs_source_t *source = obs_source_create("nerla_livekit_source", "click", nullptr, nullptr);
			{
				OBSDataAutoRelease settings = obs_source_get_settings(source);
				obs_data_set_string(settings, "meeting_link", scene.Link().c_str());
				obs_data_set_string(settings, "participant_name", "Bench");
			}
			const uint64_t before = scene.room->videoFramesDelivered();
			obs_properties_t *props = obs_source_properties(source);
			const auto start = std::chrono::steady_clock::now();
			obs_property_button_clicked(obs_properties_get(props, "connect"), source);
			while (scene.room->videoFramesDelivered() == before)
				std::this_thread::yield();
			const double seconds =
				std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			state.SetIterationTime(seconds);
			beyond_ms += seconds * 1000.0 - static_cast<double>(join_delay.count());
			n++;
			obs_properties_destroy(props);
			obs_source_release(source);
			WaitForDestroyQueue();
		}
		state.counters["beyond_join_delay_ms"] = n ? beyond_ms / n : 0;
		state.counters["join_delay_ms"] = static_cast<double>(join_delay.count());
	}
	obs_module_unload();
}

BENCHMARK(GeneratorsOnly)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EightSourcesBound)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ConnectClickToFirstFrame)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
