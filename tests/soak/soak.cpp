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
//   nerla-soak latency SECONDS JOINS [compare]
//                                  capture to arrival and to drawn, and sound
//                                  against picture, of a publisher that draws
//                                  its frame numbers and beeps 3 s apart, per
//                                  join, beside LiveKit's Python SDK; compare:
//                                  every other join in libobs's buffered mode
//
// Figures go to standard output, one line each; the exit status is non-zero
// when a step failed (a join, a first frame, a beep never paired).

#include "rig.h"

#include <obs.hpp>
#include <util/platform.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
		// A bound for a frame that never comes, not a figure: with half of
		// the cores kept busy beside a whole test run, the publisher sent
		// 3 frames a second and the first was taken after 15 s.
		const bool framed = connected && WaitWithUi([&] { return TakeFrame(source, &ahead_ms); }, seconds(45));
		const auto at_frame = Clock::now();
		if (!connected || !framed) {
			failures++;
			std::printf("cycle %d: %s\n", i,
				    connected ? "no frame within 45 s" : "not connected within 30 s");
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

// ---------------------------------------------------------------------------
// Latency and lip sync: the --code publisher draws each frame's number and
// logs each frame's and each beep's capture on CLOCK_MONOTONIC, libobs's
// clock too. A frame is timed where it reaches obs_source_output_video (the
// module's call, interposed below) and where libobs's render first shows it
// (the output's frames); a beep where libobs's mix first has it. LiveKit's
// Python SDK receives the same stream in the same run as the control.

constexpr int kCodeBits = 12;
constexpr int kCodeModulo = 1 << kCodeBits;
constexpr double kFlashEvery = 3.0;

// Reads a frame's number from one row of cells: value bits, then the same
// bits inverted; -1 when a pair agrees (a blend or a tear).
template<typename Lit>
int ReadCode(uint32_t width, Lit lit)
{
	const uint32_t cells = 2 * kCodeBits;
	bool bits[2 * kCodeBits];
	for (uint32_t i = 0; i < cells; i++)
		bits[i] = lit((2 * i + 1) * width / (2 * cells));
	int value = 0;
	for (int i = 0; i < kCodeBits; i++) {
		if (bits[i] == bits[i + kCodeBits])
			return -1;
		value = value << 1 | (bits[i] ? 1 : 0);
	}
	return value;
}

struct Sighting {
	int code;
	uint64_t ns;
};

struct LatencyProbe {
	std::mutex mutex;
	bool on = false;
	std::vector<Sighting> arrived, drawn;
	std::vector<uint64_t> beeps;
	uint64_t last_loud_ns = 0;

	static void OnVideo(void *param, video_data *frame)
	{
		auto *self = static_cast<LatencyProbe *>(param);
		obs_video_info ovi;
		if (!obs_get_video_info(&ovi))
			return;
		// The output's luma plane (NV12), the source filling the canvas.
		const uint8_t *row = frame->data[0] + (ovi.output_height / 4) * frame->linesize[0];
		const int code = ReadCode(ovi.output_width, [&](uint32_t x) { return row[x] > 128; });
		std::lock_guard<std::mutex> lock(self->mutex);
		if (self->on && code >= 0)
			self->drawn.push_back({code, frame->timestamp});
	}

	static void OnAudio(void *param, size_t mix, audio_data *data)
	{
		(void)mix;
		auto *self = static_cast<LatencyProbe *>(param);
		const auto *samples = reinterpret_cast<const float *>(data->data[0]);
		if (!samples)
			return;
		const uint32_t rate = audio_output_get_sample_rate(obs_get_audio());
		std::lock_guard<std::mutex> lock(self->mutex);
		for (uint32_t i = 0; i < data->frames; i++) {
			if (std::fabs(samples[i]) < 0.05f)
				continue;
			const uint64_t t = data->timestamp + static_cast<uint64_t>(i) * 1000000000ull / rate;
			if (self->on && (self->last_loud_ns == 0 || t - self->last_loud_ns > 300000000ull))
				self->beeps.push_back(t);
			self->last_loud_ns = t;
		}
	}

	void Arrived(const obs_source_frame *frame)
	{
		if (frame->format != VIDEO_FORMAT_RGBA || frame->width < 2 * kCodeBits)
			return;
		const uint64_t now = os_gettime_ns();
		const uint8_t *row = frame->data[0] + (frame->height / 4) * frame->linesize[0];
		const int code = ReadCode(frame->width, [&](uint32_t x) { return row[x * 4] > 128; });
		std::lock_guard<std::mutex> lock(mutex);
		if (on && code >= 0)
			arrived.push_back({code, now});
	}
};

LatencyProbe *g_probe = nullptr;

} // namespace

// Every frame the module hands to libobs passes here first
// (LibobsOutputVideo).
extern "C" void obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	if (frame && g_probe)
		g_probe->Arrived(frame);
	LibobsOutputVideo(source, frame);
}

namespace {

// The publisher's capture log and the control's receipts, as their files
// hold them.
struct Captures {
	std::map<int64_t, uint64_t> frames; // number -> capture ns
	std::vector<uint64_t> beeps;
};

Captures ReadCaptures(const std::string &path)
{
	Captures c;
	FILE *f = std::fopen(path.c_str(), "r");
	if (!f)
		return c;
	char kind = 0;
	long long n = 0;
	unsigned long long ns = 0;
	char line[128];
	while (std::fgets(line, sizeof(line), f)) {
		if (std::sscanf(line, "v %lld %llu", &n, &ns) == 2)
			c.frames[n] = ns;
		else if (std::sscanf(line, "%c %llu", &kind, &ns) == 2 && kind == 'b')
			c.beeps.push_back(ns);
	}
	std::fclose(f);
	return c;
}

std::vector<Sighting> ReadControl(const std::string &path, std::vector<uint64_t> *beeps)
{
	std::vector<Sighting> seen;
	FILE *f = std::fopen(path.c_str(), "r");
	if (!f)
		return seen;
	char line[128];
	int code = 0;
	unsigned long long ns = 0;
	while (std::fgets(line, sizeof(line), f)) {
		if (std::sscanf(line, "v %d %llu", &code, &ns) == 2)
			seen.push_back({code, ns});
		else if (std::sscanf(line, "b %llu", &ns) == 1)
			beeps->push_back(ns);
	}
	std::fclose(f);
	return seen;
}

// The frame a code seen at `at` names: the latest captured before it with
// that code.
int64_t FrameOf(const Captures &c, int code, uint64_t at)
{
	int64_t best = -1;
	for (auto it = c.frames.begin(); it != c.frames.end() && it->second <= at; ++it)
		if (it->first % kCodeModulo == code)
			best = it->first;
	return best;
}

// Latency of each frame's first sighting, in ms, for frames captured in
// [from, to).
std::map<int64_t, double> FirstSightings(const Captures &c, const std::vector<Sighting> &seen, uint64_t from,
					 uint64_t to)
{
	std::map<int64_t, double> first;
	for (const Sighting &s : seen) {
		const int64_t n = FrameOf(c, s.code, s.ns);
		if (n < 0)
			continue;
		const uint64_t cap = c.frames.at(n);
		if (cap < from || cap >= to || first.count(n))
			continue;
		first[n] = (static_cast<double>(s.ns) - static_cast<double>(cap)) / 1e6;
	}
	return first;
}

std::vector<double> Values(const std::map<int64_t, double> &m)
{
	std::vector<double> v;
	for (const auto &kv : m)
		v.push_back(kv.second);
	return v;
}

// Sound against picture for each beep captured in [from, to): the beep's
// latency less that of the frame captured with it (negative: the sound
// is ahead). The beep's sighting is the first within 1.5 s after its
// capture, half the flashes' spacing, so that none pairs with another.
std::vector<double> SoundAgainstPicture(const Captures &c, const std::map<int64_t, double> &pictures,
					const std::vector<uint64_t> &heard, uint64_t from, uint64_t to)
{
	std::vector<double> out;
	for (uint64_t beep : c.beeps) {
		if (beep < from || beep >= to)
			continue;
		int64_t frame = -1;
		uint64_t gap = UINT64_MAX;
		for (const auto &kv : c.frames) {
			const uint64_t d = kv.second > beep ? kv.second - beep : beep - kv.second;
			if (d < gap) {
				gap = d;
				frame = kv.first;
			}
		}
		if (frame < 0 || gap > 20000000 || !pictures.count(frame))
			continue;
		for (uint64_t h : heard) {
			if (h >= beep && h - beep < static_cast<uint64_t>(kFlashEvery / 2 * 1e9)) {
				const double sound = (static_cast<double>(h) - static_cast<double>(beep)) / 1e6;
				out.push_back(sound - pictures.at(frame));
				break;
			}
		}
	}
	return out;
}

std::string Figures(const std::vector<double> &v, double high)
{
	char text[160];
	std::snprintf(text, sizeof(text), "median=%.1f p%.0f=%.1f min=%.1f max=%.1f n=%zu", Median(v), high * 100,
		      Percentile(v, high), Percentile(v, 0), Percentile(v, 1), v.size());
	return text;
}

std::vector<double> Abs(std::vector<double> v)
{
	for (double &d : v)
		d = std::fabs(d);
	return v;
}

// LiveKit's Python SDK in the room beside the source (latency_viewer.py).
struct Control {
	pid_t pid = -1;
	int stdin_fd = -1;
	// Open until the end: a closed pipe would end the viewer at its next word.
	int said_fd = -1;

	bool Start(const std::string &url, const std::string &token, const std::string &out)
	{
		int in[2], joined[2];
		if (pipe(in) != 0 || pipe(joined) != 0)
			return false;
		const std::string script = std::string(NERLA_TEST_SOURCE_DIR) + "/tests/soak/latency_viewer.py";
		pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(joined[1], 1);
			close(in[1]);
			close(joined[0]);
			setenv("LIVEKIT_TOKEN", token.c_str(), 1);
			setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
			execl("/usr/bin/python3", "python3", script.c_str(), "--url", url.c_str(), "--out", out.c_str(),
			      static_cast<char *>(nullptr));
			_exit(127);
		}
		close(in[0]);
		close(joined[1]);
		stdin_fd = in[1];
		said_fd = joined[0];
		// "joined" or the end of its output, within 60 s.
		std::string said;
		pollfd p{joined[0], POLLIN, 0};
		const auto until = Clock::now() + seconds(60);
		while (said.find("joined") == std::string::npos && Clock::now() < until) {
			if (poll(&p, 1, 500) <= 0)
				continue;
			char buf[256];
			const ssize_t got = read(joined[0], buf, sizeof(buf));
			if (got <= 0)
				break;
			said.append(buf, static_cast<size_t>(got));
		}
		return said.find("joined") != std::string::npos;
	}
	~Control()
	{
		if (pid <= 0)
			return;
		close(stdin_fd);
		close(said_fd);
		for (int i = 0; i < 150; i++) {
			if (waitpid(pid, nullptr, WNOHANG) == pid)
				return;
			std::this_thread::sleep_for(milliseconds(100));
		}
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
};

// JOINS joins of SECONDS each; with compare, every other join has the source
// set back to libobs's buffered mode from outside, in the same run.
int Latency(Host &host, Rig &rig, const std::string &dir, int total_s, int joins, bool compare)
{
	LatencyProbe probe;
	g_probe = &probe;
	Control control;
	if (!control.Start(rig.stack.url, rig.stack.token("control"), dir + "/control.txt")) {
		std::printf("the control did not join\n");
		return 1;
	}
	obs_add_raw_video_callback(nullptr, &LatencyProbe::OnVideo, &probe);
	obs_add_raw_audio_callback(0, nullptr, &LatencyProbe::OnAudio, &probe);
	struct Window {
		bool buffered;
		uint64_t from, to;
		std::vector<Sighting> arrived, drawn;
		std::vector<uint64_t> heard;
	};
	std::vector<Window> windows;
	int failures = 0;
	for (int j = 0; j < joins; j++) {
		Sources sources;
		obs_source_t *source = MakeSource("Soak latency " + std::to_string(j), rig.Link(), "p0");
		sources.list.push_back(source);
		const bool buffered = compare && j % 2 == 1;
		if (buffered)
			obs_source_set_async_unbuffered(source, false);
		host.Show(source);
		{
			std::lock_guard<std::mutex> lock(probe.mutex);
			probe.arrived.clear();
			probe.drawn.clear();
			probe.beeps.clear();
			probe.on = true;
		}
		const uint64_t join_ns = os_gettime_ns();
		if (!Connect(source)) {
			std::printf("join %d: not connected\n", j);
			return 1;
		}
		WaitWithUi([] { return false; }, seconds(total_s));
		Window w;
		{
			std::lock_guard<std::mutex> lock(probe.mutex);
			probe.on = false;
			w.arrived = probe.arrived;
			w.drawn = probe.drawn;
			w.heard = probe.beeps;
		}
		w.buffered = buffered;
		// From the first arrival on: the join and the first key frame are the
		// click figures' business; what lasts after them is this one's.
		w.from = w.arrived.empty() ? join_ns : w.arrived.front().ns;
		w.to = os_gettime_ns() - 1500000000ull;
		if (w.arrived.empty() || w.drawn.empty()) {
			std::printf("join %d: no frame arrived or drawn\n", j);
			failures++;
		}
		windows.push_back(std::move(w));
		Disconnect(source);
	}
	obs_remove_raw_video_callback(&LatencyProbe::OnVideo, &probe);
	obs_remove_raw_audio_callback(0, &LatencyProbe::OnAudio, &probe);
	g_probe = nullptr;
	// The last receipts are written before the files are read.
	WaitWithUi([] { return false; }, seconds(1));

	const Captures captures = ReadCaptures(dir + "/capture.txt");
	std::vector<uint64_t> control_heard;
	const std::vector<Sighting> control_seen = ReadControl(dir + "/control.txt", &control_heard);
	std::map<std::string, std::vector<double>> medians;
	for (size_t j = 0; j < windows.size(); j++) {
		const Window &w = windows[j];
		const auto arrival = FirstSightings(captures, w.arrived, w.from, w.to);
		const auto drawn = FirstSightings(captures, w.drawn, w.from, w.to);
		const auto sdk = FirstSightings(captures, control_seen, w.from, w.to);
		const auto av = SoundAgainstPicture(captures, drawn, w.heard, w.from, w.to);
		const auto sdk_av = SoundAgainstPicture(captures, sdk, control_heard, w.from, w.to);
		const char *mode = w.buffered ? "buffered" : "shipped";
		std::printf("join %zu %s capture_to_arrival_ms %s\n", j, mode, Figures(Values(arrival), 0.95).c_str());
		std::printf("join %zu %s capture_to_drawn_ms %s\n", j, mode, Figures(Values(drawn), 0.95).c_str());
		std::printf("join %zu %s sdk_capture_to_arrival_ms %s\n", j, mode, Figures(Values(sdk), 0.95).c_str());
		std::printf("join %zu %s drawn_minus_sdk_arrival_ms median=%.1f arrival_to_drawn_ms median=%.1f\n", j,
			    mode, Median(Values(drawn)) - Median(Values(sdk)),
			    Median(Values(drawn)) - Median(Values(arrival)));
		std::printf("join %zu %s sound_minus_picture_ms %s abs_p90=%.1f\n", j, mode, Figures(av, 0.9).c_str(),
			    Percentile(Abs(av), 0.9));
		std::printf("join %zu %s sdk_sound_minus_picture_ms %s\n", j, mode, Figures(sdk_av, 0.9).c_str());
		std::printf("join %zu %s frames captured=%zu arrived=%zu drawn=%zu\n", j, mode,
			    static_cast<size_t>(std::count_if(
				    captures.frames.begin(), captures.frames.end(),
				    [&](const auto &kv) { return kv.second >= w.from && kv.second < w.to; })),
			    arrival.size(), drawn.size());
		std::fflush(stdout);
		// A loaded machine's publisher loses frames and beeps before any
		// viewer sees them: the module fails where LiveKit's own SDK beside
		// it saw what the module did not.
		if ((drawn.empty() && !sdk.empty()) || (av.empty() && !sdk_av.empty())) {
			std::printf("join %zu: the SDK saw frames or beeps that the module did not\n", j);
			failures++;
		}
		medians[std::string(mode) + " arrival"].push_back(Median(Values(arrival)));
		medians[std::string(mode) + " drawn"].push_back(Median(Values(drawn)));
		medians[std::string(mode) + " sdk"].push_back(Median(Values(sdk)));
		medians[std::string(mode) + " drawn-sdk"].push_back(Median(Values(drawn)) - Median(Values(sdk)));
		medians[std::string(mode) + " av"].push_back(Median(av));
		medians[std::string(mode) + " av_abs_p90"].push_back(Percentile(Abs(av), 0.9));
	}
	for (const auto &kv : medians)
		std::printf("over joins: %s median=%.1f min=%.1f max=%.1f joins=%zu\n", kv.first.c_str(),
			    Median(kv.second), Percentile(kv.second, 0), Percentile(kv.second, 1), kv.second.size());
	std::printf("failures=%d\n", failures);
	return failures == 0 ? 0 : 1;
}

int Usage()
{
	std::fprintf(stderr, "usage: nerla-soak cycles N | click N | reclick N | bound SECONDS | cpu SECONDS ROUNDS |\n"
			     "       latency SECONDS JOINS [compare]\n");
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
	UnsetProxies();

	std::vector<nlohmann::json> publishers;
	if (mode == "cycles" || mode == "click" || mode == "reclick" || mode == "bound")
		publishers.push_back(Publisher("p0", 1280, 720, 30));
	else if (mode == "cpu")
		for (int k = 0; k < 4; k++)
			publishers.push_back(Publisher("p" + std::to_string(k), 1280, 720, 30));
	std::string dir;
	if (mode == "latency") {
		const char *tmp = std::getenv("TMPDIR");
		std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nerla-latency-XXXXXX";
		const char *made = mkdtemp(pattern.data());
		if (!made)
			return 1;
		dir = made;
		nlohmann::json p = Publisher("p0", 1280, 720, 30, true);
		p["code"] = true;
		p["flash_every"] = kFlashEvery;
		p["capture_log"] = dir + "/capture.txt";
		// A microphone holds a few milliseconds of sound before it is sent,
		// not the 100 ms the other publishers' audio sources may.
		p["audio_queue_ms"] = 10;
		publishers.push_back(p);
	} else if (publishers.empty()) {
		return Usage();
	}

	Rig rig;
	if (!StartRig(rig, "nerla-soak", publishers,
		      mode == "latency" ? std::vector<std::string>{"control@" + std::string(kSoakRoom)}
					: std::vector<std::string>{}))
		return 1;
	int status = 1;
	{
		Host host;
		if (!host.ok)
			return HostFailed("nerla-soak", host.obs);
		if (mode == "cycles" || mode == "click" || mode == "reclick")
			status = Cycles(host, rig, a, mode == "click", mode == "cycles", argc > 3 ? b : 0);
		else if (mode == "bound")
			status = Bound(host, rig, a);
		else if (mode == "cpu")
			status = Cpu(host, rig, a, b);
		else
			status = Latency(host, rig, dir, a, b, argc > 4 && std::string(argv[4]) == "compare");
		if (status != 0)
			PrintLastLines(host.obs, 40);
	}
	if (!dir.empty()) {
		for (const char *name : {"/capture.txt", "/control.txt"})
			std::remove((dir + name).c_str());
		rmdir(dir.c_str());
	}
	std::fflush(stdout);
	return status;
}
