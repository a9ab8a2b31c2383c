// Whole-path costs with real rooms of the stand-in and the development access
// service on loopback, libobs's real output functions (no wrappers):
//
// - CPU used by 8 sources bound to 8 participants at 720p30, against 8
//   minimal async sources fed by the same generators, in CPU seconds of the
//   whole process per second of wall time, phases interleaved in one run.
// - Time from the Connect click (through the panel's button) to the first
//   frame reaching the host, beyond the join delay the room is configured with.

#include "nerla-binding.h"
#include "nerla-instance.h"
#include "nerla-workers.h"
#include "bench-host.h"
#include "meetings.h"
#include "panel.h"
#include "reference-source.h"
#include "track-sid.h"

#include <dev-service.h>
#include <livekit/testing/local_server.h>

#include <benchmark/benchmark.h>

#include "bench_main.h"
#include <obs.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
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
		lkt::RoomConfig config = RoomConfigFor(kUrl, kToken, "Bench");
		config.join_delay = join_delay;
		room = lkt::registerRoom(config);
		for (int i = 0; i < participants; i++) {
			room->addParticipant(Identity(i), "Camera " + std::to_string(i));
			room->publishTrack(Identity(i), livekit::TrackKind::KIND_VIDEO, "cam");
		}
		const nerla_dev::Meeting meeting = RoomMeeting("m", config, {{"p0", "Camera 0", true}});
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

// A phase of the CPU comparison: who takes the 8 cameras' frames. The
// control is a second set of reference sources: its ratio to the first
// shows what the method itself reads into two equal sides.
enum Phase { kPlugin, kReference, kControl, kNobody, kPhases };

// The process's CPU seconds and the wall seconds of windows of one phase.
struct CpuTally {
	double cpu = 0;
	double wall = 0;
	uint64_t frames = 0; // handed to frame callbacks
	double PerSecond() const { return wall > 0 ? cpu / wall : 0; }
	double FramesPerSecond() const { return wall > 0 ? static_cast<double>(frames) / wall : 0; }
};

// Settles, then measures one window of the process's CPU time.
double MeasureWindow(const lkt::ServerRoom &room, CpuTally &tally)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(150)); // the streams just installed start
	const uint64_t frames_start = room.videoFramesDelivered();
	const double cpu_start = ProcessCpuSeconds();
	const auto start = std::chrono::steady_clock::now();
	std::this_thread::sleep_for(std::chrono::milliseconds(400));
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	tally.cpu += ProcessCpuSeconds() - cpu_start;
	tally.wall += seconds;
	tally.frames += room.videoFramesDelivered() - frames_start;
	return seconds;
}

// 8 reference async sources and what feeds them: a client room of their own
// each, as each plug-in source has.
struct ReferenceSet {
	std::vector<obs_source_t *> sources;

	explicit ReferenceSet(const char *prefix)
	{
		for (int i = 0; i < kParticipants; i++)
			sources.push_back(obs_source_create(kReferenceSourceId, (prefix + std::to_string(i)).c_str(),
							    nullptr, nullptr));
	}
	~ReferenceSet()
	{
		for (obs_source_t *source : sources)
			obs_source_release(source);
	}
	ReferenceSet(const ReferenceSet &) = delete;
	ReferenceSet &operator=(const ReferenceSet &) = delete;

	// The plug-in's stream options, so that the SDK does the same work.
	void Bind(std::vector<std::unique_ptr<livekit::Room>> &rooms, bool on)
	{
		livekit::VideoStream::Options options;
		options.capacity = 3;
		options.format = livekit::VideoBufferType::RGBA;
		for (int i = 0; i < kParticipants; i++) {
			livekit::Room &room = *rooms[static_cast<size_t>(i)];
			obs_source_t *source = sources[static_cast<size_t>(i)];
			if (!on) {
				// Blank, as the plug-in does when unbound: libobs
				// otherwise times the next frames against the last
				// ones, holds them back, and drops and reallocates its
				// whole frame cache.
				room.clearOnVideoFrameCallback(Identity(i), SidOf(room, Identity(i), "cam"));
				obs_source_output_video(source, nullptr);
				continue;
			}
			room.setOnVideoFrameCallback(
				Identity(i), SidOf(room, Identity(i), "cam"),
				[source](const livekit::VideoFrame &frame, int64_t timestamp_us) {
					FeedReferenceVideo(source, frame, timestamp_us);
				},
				options);
		}
	}
};

// 8 plug-in sources bound to 8 participants at 720p30, against 8 reference
// async sources fed by the same generators, a control set of 8 more, and
// nobody taking the frames (the generators and libobs's idle tick). All
// rooms stay joined throughout; only the frame callbacks move. Every
// iteration runs the phases once each, in an order drawn afresh, so that
// the machine's drifts fall on all of them alike.
void EightSourcesAgainstReference(benchmark::State &state)
{
	// With video, so that libobs's tick takes the frames and reuses its cache.
	if (!StartHost(state))
		return;
	{
		Scene scene(kParticipants);
		std::vector<obs_source_t *> plugins;
		std::vector<std::unique_ptr<livekit::Room>> clients;
		ReferenceSet reference("r"), control("c");
		bool joined = true;
		for (int i = 0; i < kParticipants; i++) {
			plugins.push_back(obs_source_create("nerla_livekit_source", ("s" + std::to_string(i)).c_str(),
							    nullptr, nullptr));
			auto *instance = static_cast<nerla_livekit *>(obs_obj_get_data(plugins.back()));
			NerlaConnectWorker(instance, scene.Link(), "", "Bench", "", instance->connect_run);
			clients.push_back(std::make_unique<livekit::Room>());
			joined = clients.back()->connect(kUrl, kToken, livekit::RoomOptions{}) && joined;
			scene.room->startTestPattern(Identity(i), "cam", 1280, 720, 30);
		}
		// Through the plug-in's own binding: Update with a participant, or
		// with none.
		auto bind_plugins = [&](bool on) {
			for (int i = 0; i < kParticipants; i++) {
				OBSDataAutoRelease settings = obs_data_create();
				obs_data_set_string(settings, "source_identity", on ? Identity(i).c_str() : "");
				NerlaUpdate(obs_obj_get_data(plugins[static_cast<size_t>(i)]), settings);
			}
		};
		// Both reference sets take their frames through the same client
		// rooms: the one leaving clears its callbacks first.
		auto bind = [&](int phase) {
			bind_plugins(phase == kPlugin);
			if (phase != kReference)
				reference.Bind(clients, false);
			if (phase != kControl)
				control.Bind(clients, false);
			if (phase == kReference)
				reference.Bind(clients, true);
			if (phase == kControl)
				control.Bind(clients, true);
		};
		bind(kNobody);

		std::mt19937 order(12345);
		CpuTally tally[kPhases];
		for (auto _ : state) {
			if (!joined) {
				state.SkipWithError("join failed");
				break;
			}
			std::vector<int> phases = {kPlugin, kReference, kControl, kNobody};
			std::shuffle(phases.begin(), phases.end(), order);
			double iteration = 0;
			for (int phase : phases) {
				bind(phase);
				iteration += MeasureWindow(*scene.room, tally[phase]);
			}
			bind(kNobody);
			state.SetIterationTime(iteration);
		}
		const double plugin = tally[kPlugin].PerSecond(), ref = tally[kReference].PerSecond(),
			     ctl = tally[kControl].PerSecond(), nobody = tally[kNobody].PerSecond();
		state.counters["plugin_cpu_s_per_s"] = plugin;
		state.counters["reference_cpu_s_per_s"] = ref;
		state.counters["control_cpu_s_per_s"] = ctl;
		state.counters["nobody_cpu_s_per_s"] = nobody;
		// The same frames reach every side but the last.
		state.counters["plugin_fps"] = tally[kPlugin].FramesPerSecond();
		state.counters["reference_fps"] = tally[kReference].FramesPerSecond();
		state.counters["control_fps"] = tally[kControl].FramesPerSecond();
		state.counters["nobody_fps"] = tally[kNobody].FramesPerSecond();
		if (ref > 0) {
			state.counters["x_reference"] = plugin / ref;
			state.counters["x_reference_control"] = ctl / ref;
		}
		// What taking the frames costs beyond the generators and the idle host.
		if (ref > nobody) {
			state.counters["x_reference_net"] = (plugin - nobody) / (ref - nobody);
			state.counters["x_reference_net_control"] = (ctl - nobody) / (ref - nobody);
		}

		bind(kNobody);
		for (obs_source_t *source : plugins)
			obs_source_release(source);
	}
	WaitForDestroyQueue();
}

// Click to first frame: a fresh source per iteration, the first online row
// chosen by the connect worker, a room that keeps the join waiting.
void ConnectClickToFirstFrame(benchmark::State &state)
{
	const auto join_delay = std::chrono::milliseconds(state.range(0));
	if (!StartHost(state))
		return;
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
			Press(props, source, "connect");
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
}

BENCHMARK(EightSourcesAgainstReference)->Unit(benchmark::kMillisecond)->Apply(ManualTimeWithSpread);
BENCHMARK(ConnectClickToFirstFrame)->Arg(100)->Unit(benchmark::kMillisecond)->Apply(ManualTimeWithSpread);

} // namespace

NERLA_BENCHMARK_MAIN()
