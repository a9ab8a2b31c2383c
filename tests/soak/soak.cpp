// Soak and whole-path figures of the shipped module on LiveKit's engine, in a
// libobs host that loads it as OBS does, against a real LiveKit server (run
// it inside tests/livekit/netns-run, under an X display):
//
//   nerla-soak cycles N [PAUSE_MS] N Connect/Disconnect presses of one source
//                                  bound to a 720p30 guest: click to connected
//                                  and to the first frame, RSS and threads
//   nerla-soak click N [PAUSE_MS]  click to first frame, a new source for
//                                  each press, in no scene
//   nerla-soak reclick N [PAUSE_MS] the same with one source
//   nerla-soak bound SECONDS       one source bound to a 720p30 guest: RSS,
//                                  threads and the module's frame-rate lines
//   nerla-soak cpu SECONDS ROUNDS  CPU of the process with 1 and 4 sources
//                                  bound to 720p30 guests against the same
//                                  sources connected with the empty row,
//                                  phases of SECONDS interleaved
//   nerla-soak avsync SECONDS      the offset between the flash publisher's
//                                  white frame and its beep in libobs's
//                                  rendered output (video and mixed audio)
//
// Figures go to standard output, one line each; the exit status is non-zero
// when a step failed (a join, a first frame, a flash never seen).

#include "rig.h"

#include <obs.hpp>
#include <util/platform.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono;
using Clock = steady_clock;

namespace {

double Ms(Clock::duration d)
{
	return duration<double, std::milli>(d).count();
}

void PrintSample(const char *what, const ProcSample &s)
{
	std::printf("%s rss_kb=%ld threads=%d cpu_s=%.2f\n", what, s.rss_kb, s.threads, s.cpu_s);
	std::fflush(stdout);
}

// Figures over a series of samples: first, last and the largest.
struct Trend {
	std::vector<ProcSample> samples;
	void Add(const ProcSample &s) { samples.push_back(s); }
	void Print(const char *what) const
	{
		if (samples.empty())
			return;
		long max_rss = 0;
		int max_threads = 0;
		for (const auto &s : samples) {
			max_rss = std::max(max_rss, s.rss_kb);
			max_threads = std::max(max_threads, s.threads);
		}
		std::printf("%s samples=%zu rss_kb first=%ld last=%ld max=%ld; threads first=%d last=%d max=%d\n", what,
			    samples.size(), samples.front().rss_kb, samples.back().rss_kb, max_rss,
			    samples.front().threads, samples.back().threads, max_threads);
		std::fflush(stdout);
	}
};

// Takes the frame libobs's tick picked for the source, if any; the frame is
// then not drawn, which only the click figure's source can spare.
// stamp_ahead_ms: how far the frame's timestamp is ahead of libobs's clock.
bool TakeFrame(obs_source_t *source, double *stamp_ahead_ms = nullptr)
{
	obs_source_frame *frame = obs_source_get_frame(source);
	if (!frame)
		return false;
	if (stamp_ahead_ms)
		*stamp_ahead_ms = (static_cast<double>(frame->timestamp) - static_cast<double>(os_gettime_ns())) / 1e6;
	obs_source_release_frame(source, frame);
	return true;
}

// libobs with video and audio, the module loaded, and one scene shown on the
// output with the sources in it, as OBS renders its program scene.
struct Host {
	ObsTestHost obs{ObsTestHost::Options{true, true}};
	obs_scene_t *scene = nullptr;
	bool ok = false;

	Host()
	{
		if (!obs.started() || !obs.LoadModule())
			return;
		scene = obs_scene_create("soak");
		obs_set_output_source(0, obs_scene_get_source(scene));
		ok = true;
	}
	~Host()
	{
		if (!scene)
			return;
		obs_set_output_source(0, nullptr);
		obs_scene_release(scene);
		WaitForDestroyQueue();
	}
	void Show(obs_source_t *source)
	{
		obs_sceneitem_t *item = obs_scene_add(scene, source);
		// Fills the canvas whatever the guest's size.
		obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
		vec2 bounds;
		vec2_set(&bounds, static_cast<float>(CanvasWidth()), static_cast<float>(CanvasHeight()));
		obs_sceneitem_set_bounds(item, &bounds);
	}
	static uint32_t CanvasWidth()
	{
		obs_video_info ovi;
		return obs_get_video_info(&ovi) ? ovi.base_width : 640;
	}
	static uint32_t CanvasHeight()
	{
		obs_video_info ovi;
		return obs_get_video_info(&ovi) ? ovi.base_height : 360;
	}
};

// Sources released at the end, their rooms left first.
struct Sources {
	std::vector<obs_source_t *> list;
	~Sources()
	{
		for (obs_source_t *s : list) {
			obs_source_remove(s);
			obs_source_release(s);
		}
		WaitForDestroyQueue();
	}
};

bool Connect(obs_source_t *source)
{
	if (!WaitWithUi([&] { return IsIdle(source); }, seconds(30)))
		return false;
	Click(source, "connect");
	return WaitWithUi([&] { return Connected(source); }, seconds(30));
}

bool Disconnect(obs_source_t *source)
{
	if (!Connected(source))
		return true;
	Click(source, "disconnect");
	return WaitWithUi([&] { return !Connected(source) && IsIdle(source); }, seconds(30));
}

// With fresh, each cycle has a source of its own, made before the click and
// released after the leave. Without shown the source is in no scene, so that
// the first frame libobs picks on its tick is taken here and not by the
// renderer, which would otherwise win most races for it.
int Cycles(Host &host, Rig &rig, int n, bool fresh, bool shown, int pause_ms)
{
	Sources sources;
	obs_source_t *source = nullptr;
	auto make = [&] {
		source = MakeSource("Soak cycles " + std::to_string(sources.list.size()), rig.Link(), "p0");
		sources.list.push_back(source);
		if (shown)
			host.Show(source);
	};
	make();
	Trend trend;
	std::vector<double> to_connected, to_frame;
	int failures = 0;
	PrintSample("start", SampleProcess());
	for (int i = 0; i < n; i++) {
		if (fresh && i > 0) {
			obs_source_remove(source);
			obs_source_release(source);
			sources.list.pop_back();
			WaitForDestroyQueue();
			make();
		}
		if (!WaitWithUi([&] { return IsIdle(source); }, seconds(30))) {
			std::printf("cycle %d: the connect button stayed disabled\n", i);
			return 1;
		}
		const size_t log_from = host.obs.Lines().size();
		const auto start = Clock::now();
		Click(source, "connect");
		const bool connected = WaitWithUi([&] { return Connected(source); }, seconds(30));
		const auto at_connected = Clock::now();
		double ahead_ms = 0;
		const bool framed = connected && WaitWithUi([&] { return TakeFrame(source, &ahead_ms); }, seconds(15));
		const auto at_frame = Clock::now();
		if (!connected || !framed) {
			failures++;
			std::printf("cycle %d: %s\n", i,
				    connected ? "no frame within 15 s" : "not connected within 30 s");
		} else {
			to_connected.push_back(Ms(at_connected - start));
			to_frame.push_back(Ms(at_frame - start));
		}
		// Frames flow for a moment, as a guest on air would.
		WaitWithUi([] { return false; }, milliseconds(500));
		if (!Disconnect(source)) {
			std::printf("cycle %d: did not leave within 30 s\n", i);
			return 1;
		}
		// Frames still picked by the tick before the leave are not the next
		// join's.
		WaitWithUi(
			[&] {
				TakeFrame(source);
				return false;
			},
			milliseconds(150 + pause_ms));
		const ProcSample s = SampleProcess();
		trend.Add(s);
		size_t binds = 0;
		const auto lines = host.obs.Lines();
		for (size_t k = log_from; k < lines.size(); k++)
			binds += lines[k].find("nerla-livekit: bound '") != std::string::npos;
		std::printf("cycle %d connected_ms=%.1f first_frame_ms=%.1f stamp_ahead_ms=%.1f binds=%zu rss_kb=%ld "
			    "threads=%d\n",
			    i, Ms(at_connected - start), Ms(at_frame - start), ahead_ms, binds, s.rss_kb, s.threads);
		std::fflush(stdout);
	}
	trend.Print("cycles");
	if (!to_frame.empty()) {
		std::printf("click_to_connected_ms median=%.1f p10=%.1f p90=%.1f (first cycle %.1f)\n",
			    Median(to_connected), Percentile(to_connected, 0.1), Percentile(to_connected, 0.9),
			    to_connected.front());
		std::printf("click_to_first_frame_ms median=%.1f p10=%.1f p90=%.1f min=%.1f max=%.1f n=%zu "
			    "(first cycle %.1f)\n",
			    Median(to_frame), Percentile(to_frame, 0.1), Percentile(to_frame, 0.9),
			    Percentile(to_frame, 0), Percentile(to_frame, 1), to_frame.size(), to_frame.front());
	}
	std::printf("failures=%d of %d\n", failures, n);
	return failures == 0 ? 0 : 1;
}

int Bound(Host &host, Rig &rig, int total_s)
{
	Sources sources;
	obs_source_t *source = MakeSource("Soak bound", rig.Link(), "p0");
	sources.list.push_back(source);
	host.Show(source);
	PrintSample("before connect", SampleProcess());
	if (!Connect(source)) {
		std::printf("not connected\n");
		return 1;
	}
	Trend trend;
	const auto start = Clock::now();
	size_t log_from = host.obs.Lines().size();
	int bad_windows = 0;
	const int window_s = std::min(10, std::max(1, total_s));
	for (int t = window_s; t <= total_s; t += window_s) {
		WaitWithUi([] { return false; }, duration_cast<milliseconds>(start + seconds(t) - Clock::now()));
		const std::vector<std::string> lines = host.obs.Lines();
		const std::vector<RateLine> rates = RateLines(lines, log_from);
		log_from = lines.size();
		double sum = 0, lo = 1e9, hi = 0;
		for (const auto &r : rates) {
			sum += r.video;
			lo = std::min(lo, r.video);
			hi = std::max(hi, r.video);
		}
		const ProcSample s = SampleProcess();
		trend.Add(s);
		const double mean = rates.empty() ? 0 : sum / static_cast<double>(rates.size());
		bad_windows += rates.empty() || lo < 25;
		std::printf("t=%ds rss_kb=%ld threads=%d rate_lines=%zu video_per_s mean=%.1f min=%.1f max=%.1f "
			    "audio_per_s=%.1f size=%dx%d\n",
			    t, s.rss_kb, s.threads, rates.size(), mean, rates.empty() ? 0 : lo, hi,
			    rates.empty() ? 0 : rates.back().audio, rates.empty() ? 0 : rates.back().width,
			    rates.empty() ? 0 : rates.back().height);
		std::fflush(stdout);
	}
	trend.Print("bound");
	std::printf("windows below 25 video/s or without a rate line: %d\n", bad_windows);
	if (!Disconnect(source))
		return 1;
	PrintSample("after disconnect", SampleProcess());
	return RateLines(host.obs.Lines()).empty() ? 1 : 0;
}

// Sets the first `connected` sources connected (the rest left), each with
// its guest chosen or the empty row.
bool Arrange(std::vector<obs_source_t *> &list, int connected, bool bound)
{
	for (int k = 0; k < static_cast<int>(list.size()); k++) {
		if (k >= connected && !Disconnect(list[k]))
			return false;
		if (k < connected && !Connected(list[k]) && !Connect(list[k]))
			return false;
	}
	for (int k = 0; k < connected; k++)
		ChooseRow(list[k], bound ? "p" + std::to_string(k) : "");
	return true;
}

int Cpu(Host &host, Rig &rig, int phase_s, int rounds)
{
	Sources sources;
	for (int k = 0; k < 4; k++) {
		sources.list.push_back(MakeSource("Soak cpu " + std::to_string(k), rig.Link(), ""));
		host.Show(sources.list.back());
	}
	struct Phase {
		const char *name;
		int connected;
		bool bound;
	};
	const Phase forward[] = {{"unbound1", 1, false},
				 {"bound1", 1, true},
				 {"unbound4", 4, false},
				 {"bound4", 4, true}};
	std::map<std::string, std::vector<double>> cpu;
	for (int r = 0; r < rounds; r++) {
		for (int i = 0; i < 4; i++) {
			// Every other round backwards, so that a slow drift of the machine
			// does not favour one phase.
			const Phase &phase = forward[r % 2 == 0 ? i : 3 - i];
			if (!Arrange(sources.list, phase.connected, phase.bound)) {
				std::printf("round %d %s: a source did not connect or leave\n", r, phase.name);
				return 1;
			}
			// Bindings change on the graphics thread; frames start or stop.
			WaitWithUi([] { return false; }, seconds(3));
			const size_t log_from = host.obs.Lines().size();
			const ProcSample a = SampleProcess();
			const auto start = Clock::now();
			WaitWithUi([] { return false; }, seconds(phase_s));
			const ProcSample b = SampleProcess();
			const double wall = duration<double>(Clock::now() - start).count();
			const std::vector<RateLine> rates = RateLines(host.obs.Lines(), log_from);
			double frames = 0;
			for (const auto &rt : rates)
				frames += rt.video;
			const double share = (b.cpu_s - a.cpu_s) / wall;
			cpu[phase.name].push_back(share);
			std::printf(
				"round %d %-8s cpu_s_per_s=%.3f rate_lines_per_s=%.2f video_per_s_total=%.1f rss_kb=%ld "
				"threads=%d\n",
				r, phase.name, share, static_cast<double>(rates.size()) / wall, frames / wall, b.rss_kb,
				b.threads);
			std::fflush(stdout);
		}
	}
	for (const auto &p : forward)
		std::printf("%-8s cpu_s_per_s median=%.3f min=%.3f max=%.3f\n", p.name, Median(cpu[p.name]),
			    Percentile(cpu[p.name], 0), Percentile(cpu[p.name], 1));
	const double u1 = Median(cpu["unbound1"]), b1 = Median(cpu["bound1"]);
	const double u4 = Median(cpu["unbound4"]), b4 = Median(cpu["bound4"]);
	std::printf("bound1-unbound1=%.3f (x%.2f) bound4-unbound4=%.3f (x%.2f) cpu_s_per_s\n", b1 - u1,
		    u1 > 0 ? b1 / u1 : 0, b4 - u4, u4 > 0 ? b4 / u4 : 0);
	Arrange(sources.list, 0, false);
	return 0;
}

// Onsets of the flash in libobs's output: the first lit frame and the first
// loud sample after a dark, quiet stretch, on libobs's one clock.
struct Onsets {
	std::mutex mutex;
	std::vector<uint64_t> video_ns, audio_ns;
	bool lit = false;
	uint64_t last_loud_ns = 0;
	uint64_t video_frames = 0, audio_frames = 0;

	static void OnVideo(void *param, video_data *frame)
	{
		auto *self = static_cast<Onsets *>(param);
		obs_video_info ovi;
		if (!obs_get_video_info(&ovi))
			return;
		// The output's luma plane (NV12): the mean of a patch in the middle.
		const uint32_t cx = ovi.output_width / 2, cy = ovi.output_height / 2;
		unsigned sum = 0;
		for (uint32_t y = cy - 4; y < cy + 4; y++)
			for (uint32_t x = cx - 4; x < cx + 4; x++)
				sum += frame->data[0][y * frame->linesize[0] + x];
		const bool lit = sum / 64 > 128;
		std::lock_guard<std::mutex> lock(self->mutex);
		self->video_frames++;
		if (lit && !self->lit)
			self->video_ns.push_back(frame->timestamp);
		self->lit = lit;
	}

	static void OnAudio(void *param, size_t mix, audio_data *data)
	{
		(void)mix;
		auto *self = static_cast<Onsets *>(param);
		const auto *samples = reinterpret_cast<const float *>(data->data[0]);
		if (!samples)
			return;
		const uint32_t rate = audio_output_get_sample_rate(obs_get_audio());
		std::lock_guard<std::mutex> lock(self->mutex);
		self->audio_frames++;
		for (uint32_t i = 0; i < data->frames; i++) {
			if (std::fabs(samples[i]) < 0.05f)
				continue;
			const uint64_t t = data->timestamp + static_cast<uint64_t>(i) * 1000000000ull / rate;
			if (self->last_loud_ns == 0 || t - self->last_loud_ns > 300000000ull)
				self->audio_ns.push_back(t);
			self->last_loud_ns = t;
		}
	}
};

int AvSync(Host &host, Rig &rig, int total_s)
{
	Onsets onsets;
	Sources sources;
	obs_source_t *source = MakeSource("Soak flash", rig.Link(), "p0");
	sources.list.push_back(source);
	host.Show(source);
	if (!Connect(source)) {
		std::printf("not connected\n");
		return 1;
	}
	// The first seconds: the engine's jitter buffers and libobs's audio
	// buffering settle.
	WaitWithUi([] { return false; }, seconds(3));
	obs_add_raw_video_callback(nullptr, &Onsets::OnVideo, &onsets);
	obs_add_raw_audio_callback(0, nullptr, &Onsets::OnAudio, &onsets);
	WaitWithUi([] { return false; }, seconds(total_s));
	obs_remove_raw_video_callback(&Onsets::OnVideo, &onsets);
	obs_remove_raw_audio_callback(0, &Onsets::OnAudio, &onsets);
	Disconnect(source);

	std::lock_guard<std::mutex> lock(onsets.mutex);
	std::vector<double> offsets;
	for (uint64_t a : onsets.audio_ns) {
		double best = 1e18;
		for (uint64_t v : onsets.video_ns) {
			const double d = (static_cast<double>(a) - static_cast<double>(v)) / 1e6;
			if (std::fabs(d) < std::fabs(best))
				best = d;
		}
		if (std::fabs(best) < 450)
			offsets.push_back(best);
	}
	for (double d : offsets)
		std::printf("offset_ms %.1f\n", d);
	double mean = 0, var = 0;
	for (double d : offsets)
		mean += d;
	mean = offsets.empty() ? 0 : mean / static_cast<double>(offsets.size());
	for (double d : offsets)
		var += (d - mean) * (d - mean);
	const double sd = offsets.size() > 1 ? std::sqrt(var / static_cast<double>(offsets.size() - 1)) : 0;
	std::printf("flashes: video_onsets=%zu audio_onsets=%zu paired=%zu (of about %d seconds; %llu output "
		    "frames, %llu audio packets)\n",
		    onsets.video_ns.size(), onsets.audio_ns.size(), offsets.size(), total_s,
		    static_cast<unsigned long long>(onsets.video_frames),
		    static_cast<unsigned long long>(onsets.audio_frames));
	std::printf("sound_after_picture_ms median=%.1f mean=%.1f sd=%.1f p10=%.1f p90=%.1f min=%.1f max=%.1f "
		    "(one output frame: %.1f ms)\n",
		    Median(offsets), mean, sd, Percentile(offsets, 0.1), Percentile(offsets, 0.9),
		    Percentile(offsets, 0), Percentile(offsets, 1), 1000.0 / 30);
	return offsets.size() >= static_cast<size_t>(std::max(1, total_s / 2)) ? 0 : 1;
}

int Usage()
{
	std::fprintf(
		stderr,
		"usage: nerla-soak cycles N | click N | reclick N | bound SECONDS | cpu SECONDS ROUNDS | avsync SECONDS\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return Usage();
	const std::string mode = argv[1];
	const int a = std::atoi(argv[2]);
	const int b = argc > 3 ? std::atoi(argv[3]) : 3;
	if (a <= 0 || b <= 0)
		return Usage();
	// LiveKit's engine sends its signalling through http_proxy and ignores
	// no_proxy; every address here is loopback.
	for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
		unsetenv(name);

	std::vector<nlohmann::json> publishers;
	if (mode == "cycles" || mode == "click" || mode == "reclick" || mode == "bound")
		publishers.push_back(Publisher("p0", 1280, 720, 30));
	else if (mode == "cpu")
		for (int k = 0; k < 4; k++)
			publishers.push_back(Publisher("p" + std::to_string(k), 1280, 720, 30));
	else if (mode == "avsync")
		publishers.push_back(Publisher("p0", 640, 360, 30, true));
	else
		return Usage();

	Rig rig;
	std::string error;
	if (!rig.Start(publishers, &error)) {
		std::fprintf(stderr, "nerla-soak: %s\n", error.c_str());
		return 1;
	}
	int status = 1;
	{
		Host host;
		if (!host.ok) {
			std::fprintf(stderr, "nerla-soak: libobs or the module did not start\n");
			for (const auto &line : host.obs.Lines())
				std::fprintf(stderr, "%s\n", line.c_str());
			return 1;
		}
		if (mode == "cycles" || mode == "click" || mode == "reclick")
			status = Cycles(host, rig, a, mode == "click", mode == "cycles", argc > 3 ? b : 0);
		else if (mode == "bound")
			status = Bound(host, rig, a);
		else if (mode == "cpu")
			status = Cpu(host, rig, a, b);
		else
			status = AvSync(host, rig, a);
		if (status != 0) {
			// The module's and the engine's last words, for the cause.
			const auto lines = host.obs.Lines();
			for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); i++)
				std::fprintf(stderr, "%s\n", lines[i].c_str());
		}
	}
	std::fflush(stdout);
	return status;
}
