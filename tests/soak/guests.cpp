// A room of 8 guests (1280x720 at 30 fps, the SDK's default simulcast) and
// K = 1, 4, 8 sources of the shipped module in one libobs process, each bound
// to a different guest, against lower bounds on the same engine: a viewer on
// LiveKit's Python SDK that subscribes to exactly the K shown cameras and
// takes their frames in RGBA (guests_lower.py), and a viewer in C++ on the
// module's engine backend alone (guests-lower.cpp) that does the same, and
// then takes the shown guests' sound too, as the module must. Run it inside
// tests/livekit/netns-run, under an X display:
//
//   nerla-guests-bench SECONDS ROUNDS [SETTLE_SECONDS]
//
// Every round runs each phase once, in an order drawn afresh: idle and
// idlenative (no source connected, a viewer that shows nothing), module K,
// lower K (Python), native K (C++), sound K (C++ with the sound), rooms K
// (the same, a room a guest, as the sources join; K = 4, 8), and hidden (one
// source bound with "pause_when_hidden" on, shown nowhere). A phase settles
// (6 s unless given), then is measured for SECONDS: CPU of each process from
// /proc, the bytes the server sent to the clients (a kernel counter; only one
// side takes media in a phase, and the idle phase's rate is taken out), frames
// per second, and the size each guest's picture arrives at (the module's
// "video arrives at WxH" line, the lower bound's frames).
//
// Figures go to standard output; the exit status is non-zero when a step
// failed (a join, a binding, the lower bound, the server's counter) or a
// shown guest sent no frame. Nothing is compared with a goal here.

#include "rig.h"

#include <obs.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>

using namespace std::chrono;
using Clock = steady_clock;

extern char **environ;

// Frames the module hands to libobs, counted exactly: every one passes here
// first (LibobsOutputVideo).
std::atomic<uint64_t> g_frames_handed{0};

extern "C" void obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	if (frame)
		g_frames_handed++;
	LibobsOutputVideo(source, frame);
}

namespace {

constexpr int kGuests = 8;
// The server's allocation climbs to the top layer over a few seconds after
// a subscription starts.
int settle_s = 6;
// Phases at least this long hold the module's rate against the lower
// bound's.
constexpr int kComparedPhaseS = 10;

std::string Guest(int k)
{
	return "p" + std::to_string(k);
}

// CPU seconds of another process so far (user and system), from /proc.
double CpuSecondsOf(int pid)
{
	char path[64];
	std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	FILE *f = std::fopen(path, "r");
	if (!f)
		return -1;
	char buf[2048];
	const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
	std::fclose(f);
	buf[n] = '\0';
	// The command name may hold spaces: the fields start after its ')'.
	const char *p = std::strrchr(buf, ')');
	if (!p)
		return -1;
	unsigned long utime = 0, stime = 0;
	if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
		return -1;
	return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The bytes the server has sent to the viewers' media sockets: a counter of
// the kernel's on UDP from the server's address (127.0.0.1) to the clients'
// (10.77.0.1, netns-run's), made in the namespace with nft. The publishers
// get only the server's feedback that way, the same in every phase.
// "large" counts the packets of 600 bytes and more: video's (the audio's
// and the feedback's are far smaller), for the paused picture.
constexpr const char *kCounterSetup = R"(table ip nerla_guests {
	counter down {}
	counter large {}
	chain out {
		type filter hook output priority 0; policy accept;
		ip saddr 127.0.0.1 ip daddr 10.77.0.1 meta l4proto udp counter name down
		ip saddr 127.0.0.1 ip daddr 10.77.0.1 meta l4proto udp meta length >= 600 counter name large
	}
}
)";

bool SetUpCounter()
{
	FILE *nft = popen("nft -f -", "w");
	if (!nft)
		return false;
	std::fputs(kCounterSetup, nft);
	return pclose(nft) == 0;
}

// -1 when the counter cannot be read.
double DownlinkBytes(const char *counter = "down")
{
	const std::string command = std::string("nft list counter ip nerla_guests ") + counter;
	FILE *nft = popen(command.c_str(), "r");
	if (!nft)
		return -1;
	std::string text;
	char buf[512];
	while (std::fgets(buf, sizeof(buf), nft))
		text += buf;
	if (pclose(nft) != 0)
		return -1;
	const size_t at = text.find(" bytes ");
	return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 7);
}

struct Phase {
	std::string name;
	int module_k = 0; // sources connected and bound
	int lower_k = 0;  // cameras the lower bound shows
	bool hidden = false;
	bool sound = false;  // the lower bound takes the shown guests' sound too
	bool native = false; // the lower bound in C++ (guests-lower.cpp)
	bool rooms = false;  // ... joined once for each guest shown, as the sources do
};

// A token for each room of a phase that joins once a guest: one identity
// joined twice is one participant to the server, which drops the first.
std::string RoomTokens(const Rig &rig)
{
	std::string tokens;
	for (int k = 0; k < kGuests; k++)
		tokens += (k ? " " : "") + rig.stack.token("lower" + std::to_string(k));
	return tokens;
}

// The lower bound as a child (guests_lower.py, or guests-lower.cpp for a
// native phase), spoken to a line at a time.
struct Lower {
	int pid = -1;
	int in = -1, out = -1;
	std::string buffer;

	// Joins and subscribes to the cameras of the phase's first lower_k
	// guests, and with its sound to their microphones too; false unless it
	// said so.
	bool Start(const Rig &rig, const Phase &phase, nlohmann::json *ready)
	{
		int to[2], from[2];
		if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
			return false;
		const char *program = phase.native ? NERLA_GUESTS_LOWER_PATH : "/usr/bin/python3";
		// Python's argv[0] stays "python3": Python finds its sys.executable,
		// and so which environment it starts in, from that name on PATH.
		std::vector<std::string> args{"python3", script(), rig.stack.url};
		if (phase.native)
			args = {program, rig.stack.url};
		for (int i = 0; i < phase.lower_k; i++)
			args.push_back(Guest(i));
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		// Made before the fork: the child of a process with threads may only
		// call what is async-signal-safe until it execs.
		std::vector<std::string> environment{"LIVEKIT_TOKEN=" + rig.stack.token("lower"),
						     "LIVEKIT_ROOM_TOKENS=" + RoomTokens(rig),
						     "NERLA_GUESTS=" + std::to_string(kGuests),
						     std::string("NERLA_LOWER_SOUND=") + (phase.sound ? "1" : "0"),
						     std::string("NERLA_LOWER_ROOMS=") + (phase.rooms ? "1" : "0"),
						     "PYTHONDONTWRITEBYTECODE=1"};
		for (char **e = environ; *e; e++)
			environment.push_back(*e);
		std::vector<char *> envp;
		for (auto &e : environment)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		pid = fork();
		if (pid == 0) {
			dup2(to[0], 0);
			dup2(from[1], 1);
			execve(program, argv.data(), envp.data());
			_exit(127);
		}
		close(to[0]);
		close(from[1]);
		in = to[1];
		out = from[0];
		if (pid < 0)
			return false;
		*ready = Read(seconds(60));
		return !ready->is_null() && ready->value("event", "") == "ready" &&
		       ready->at("shown").size() == static_cast<size_t>(phase.lower_k);
	}
	static std::string script() { return std::string(NERLA_TEST_SOURCE_DIR) + "/tests/soak/guests_lower.py"; }

	// The next JSON line within the time-out; null on end or time-out.
	nlohmann::json Read(seconds timeout)
	{
		const auto deadline = Clock::now() + timeout;
		for (;;) {
			const size_t nl = buffer.find('\n');
			if (nl != std::string::npos) {
				const std::string line = buffer.substr(0, nl);
				buffer.erase(0, nl + 1);
				try {
					return nlohmann::json::parse(line);
				} catch (const std::exception &) {
					continue;
				}
			}
			const auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
			if (left <= 0)
				return nullptr;
			pollfd p{out, POLLIN, 0};
			if (poll(&p, 1, static_cast<int>(left)) <= 0)
				continue;
			char buf[4096];
			const ssize_t got = read(out, buf, sizeof(buf));
			if (got <= 0)
				return nullptr;
			buffer.append(buf, static_cast<size_t>(got));
		}
	}

	// Sends a command and waits for the answer of that kind.
	nlohmann::json Ask(const std::string &command, const std::string &event)
	{
		const std::string line = command + "\n";
		if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
			return nullptr;
		for (;;) {
			nlohmann::json answer = Read(seconds(30));
			if (answer.is_null() || answer.value("event", "") == event ||
			    answer.value("event", "") == "error")
				return answer;
		}
	}

	~Lower() { Stop(); }
	void Stop()
	{
		if (pid <= 0)
			return;
		close(in);
		for (int i = 0; i < 150 && waitpid(pid, nullptr, WNOHANG) != pid; i++)
			std::this_thread::sleep_for(milliseconds(100));
		if (waitpid(pid, nullptr, WNOHANG) == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		close(out);
		pid = -1;
		buffer.clear();
	}
};

void SetPause(obs_source_t *source, bool pause)
{
	OBSDataAutoRelease change = obs_data_create();
	obs_data_set_bool(change, "pause_when_hidden", pause);
	obs_source_update(source, change);
}

// The size each guest's picture arrived at last, from the module's lines
// "'ID' video arrives at WxH" from index from on.
std::map<std::string, std::string> ArrivedSizes(const std::vector<std::string> &lines, size_t from)
{
	std::map<std::string, std::string> sizes;
	for (size_t i = from; i < lines.size(); i++) {
		const std::string &line = lines[i];
		const size_t at = line.find("' video arrives at ");
		if (at == std::string::npos)
			continue;
		const size_t open = line.rfind('\'', at - 1);
		if (open == std::string::npos)
			continue;
		sizes[line.substr(open + 1, at - open - 1)] = line.substr(at + std::strlen("' video arrives at "));
	}
	return sizes;
}

struct Figures {
	double module_cpu = 0, lower_cpu = 0, mbps = 0, large_mbps = 0, module_fps = 0, lower_fps = 0, lower_mbps = -1;
	std::map<std::string, std::string> sizes;
};

std::string Join(const std::map<std::string, std::string> &sizes)
{
	std::string out;
	for (const auto &s : sizes)
		out += (out.empty() ? "" : " ") + s.first + "=" + s.second;
	return out.empty() ? "-" : out;
}

int Run(ObsTestHost &obs, Rig &rig, int measure_s, int rounds)
{
	std::vector<obs_source_t *> sources;
	struct Release {
		std::vector<obs_source_t *> &list;
		~Release()
		{
			for (obs_source_t *s : list) {
				obs_source_remove(s);
				obs_source_release(s);
			}
			WaitForDestroyQueue();
		}
	} release{sources};
	// In no scene: the picture is received, converted and handed to libobs,
	// whose tick takes it; drawing it is OBS's own cost, not the module's.
	for (int k = 0; k < kGuests; k++)
		sources.push_back(MakeSource("Guest source " + std::to_string(k), rig.Link(), Guest(k)));

	std::vector<Phase> phases{{"idle", 0, 0, false}, {"idlenative", 0, 0, false, false, true}};
	for (int k : {1, 4, 8}) {
		phases.push_back({"module" + std::to_string(k), k, 0, false});
		phases.push_back({"lower" + std::to_string(k), 0, k, false});
		phases.push_back({"native" + std::to_string(k), 0, k, false, false, true});
		phases.push_back({"sound" + std::to_string(k), 0, k, false, true, true});
		if (k > 1)
			phases.push_back({"rooms" + std::to_string(k), 0, k, false, true, true, true});
	}
	phases.push_back({"hidden1", 1, 0, true});
	// A few phases alone, for a profiler: NERLA_GUESTS_PHASES=idle,module1.
	if (const char *only = std::getenv("NERLA_GUESTS_PHASES")) {
		const std::string list = std::string(",") + only + ",";
		phases.erase(std::remove_if(phases.begin(), phases.end(),
					    [&](const Phase &p) {
						    return list.find("," + p.name + ",") == std::string::npos;
					    }),
			     phases.end());
	}

	std::map<std::string, std::vector<Figures>> all;
	std::mt19937 random(std::random_device{}());
	for (int r = 0; r < rounds; r++) {
		std::vector<Phase> order = phases;
		std::shuffle(order.begin(), order.end(), random);
		for (const Phase &phase : order) {
			// Leaving first, so that no two sides overlap.
			for (int k = 0; k < kGuests; k++) {
				// The hidden source joins while hidden, the harder case: its
				// subscription begins after the pause was asked for.
				if ((k >= phase.module_k || phase.hidden) && !Disconnect(sources[k])) {
					std::printf("round %d %s: source %d did not leave\n", r, phase.name.c_str(), k);
					return 1;
				}
			}
			SetPause(sources[0], phase.hidden);
			for (int k = 0; k < phase.module_k; k++) {
				if (!Connected(sources[k]) && !Connect(sources[k])) {
					std::printf("round %d %s: source %d did not connect\n", r, phase.name.c_str(),
						    k);
					return 1;
				}
			}
			// The lower bound's idle is a viewer that shows nothing.
			Lower lower;
			const bool with_lower = phase.lower_k > 0 || phase.name.rfind("idle", 0) == 0;
			nlohmann::json ready;
			if (with_lower && !lower.Start(rig, phase, &ready)) {
				std::printf("round %d %s: the lower bound did not join: %s\n", r, phase.name.c_str(),
					    ready.dump().c_str());
				return 1;
			}
			if (with_lower) {
				// Only the Python SDK reads whether a camera is simulcast:
				// the idle and Python phases of every round check it.
				int simulcast = 0;
				if (!phase.native)
					for (const auto &sc : ready.at("simulcast").items())
						simulcast += sc.value().get<bool>();
				if (ready.at("cameras").size() != kGuests || (!phase.native && simulcast != kGuests)) {
					std::printf("round %d %s: %d of %zu cameras are announced as simulcast: %s\n",
						    r, phase.name.c_str(), simulcast, ready.at("cameras").size(),
						    ready.dump().c_str());
					return 1;
				}
			}
			WaitWithUi([] { return false; }, seconds(settle_s));
			double engine_a = -1;
			if (with_lower)
				engine_a = lower.Ask("figures", "figures").value("bytes_received", -1.0);
			const uint64_t handed_a = g_frames_handed.load();
			const double module_a = ProcessCpuSeconds(), lower_a = with_lower ? CpuSecondsOf(lower.pid) : 0;
			const double bytes_a = DownlinkBytes(), large_a = DownlinkBytes("large");
			const auto start = Clock::now();
			WaitWithUi([] { return false; }, seconds(measure_s));
			const double module_b = ProcessCpuSeconds(), lower_b = with_lower ? CpuSecondsOf(lower.pid) : 0;
			const uint64_t handed_b = g_frames_handed.load();
			const double bytes_b = DownlinkBytes(), large_b = DownlinkBytes("large");
			const double wall = duration<double>(Clock::now() - start).count();
			const nlohmann::json lf = with_lower ? lower.Ask("figures", "figures")
							     : nlohmann::json{{"event", "figures"},
									      {"frames", nlohmann::json::object()},
									      {"sizes", nlohmann::json::object()}};
			lower.Stop();
			if (bytes_a < 0 || bytes_b < 0 || large_a < 0 || large_b < 0 || lower_a < 0 || lower_b < 0 ||
			    lf.is_null() || lf.value("event", "") != "figures") {
				std::printf(
					"round %d %s: a counter could not be read (server %.0f %.0f, lower %.2f %.2f)\n",
					r, phase.name.c_str(), bytes_a, bytes_b, lower_a, lower_b);
				return 1;
			}
			Figures f;
			f.module_cpu = (module_b - module_a) / wall;
			f.lower_cpu = (lower_b - lower_a) / wall;
			f.mbps = (bytes_b - bytes_a) * 8 / wall / 1e6;
			f.large_mbps = (large_b - large_a) * 8 / wall / 1e6;
			// The engine's own count, beside the kernel's, for the lower bound.
			const double engine_b = lf.value("bytes_received", -1.0);
			if (engine_a >= 0 && engine_b >= 0)
				f.lower_mbps = (engine_b - engine_a) * 8 / wall / 1e6;
			const auto lines = obs.Lines();
			f.module_fps = static_cast<double>(handed_b - handed_a) / wall;
			long lower_frames = 0;
			for (const auto &n : lf.at("frames").items())
				lower_frames += n.value().get<long>();
			f.lower_fps = static_cast<double>(lower_frames) / wall;
			if (phase.lower_k > 0)
				for (const auto &s : lf.at("sizes").items())
					f.sizes[s.key()] = s.value().get<std::string>();
			else if (!phase.hidden) // a paused picture arrives at no size
				for (const auto &sz : ArrivedSizes(lines, 0))
					if (std::stoi(sz.first.substr(1)) < phase.module_k)
						f.sizes.insert(sz);
			all[phase.name].push_back(f);
			std::printf(
				"round %d %-8s module_cpu_s_per_s=%.3f lower_cpu_s_per_s=%.3f downlink_mbps=%.2f "
				"(large packets %.2f) lower_engine_mbps=%.2f module_video_per_s=%.1f lower_video_per_s=%.1f sizes: %s\n",
				r, phase.name.c_str(), f.module_cpu, f.lower_cpu, f.mbps, f.large_mbps, f.lower_mbps,
				f.module_fps, f.lower_fps, Join(f.sizes).c_str());
			std::fflush(stdout);
			// Every shown guest sends frames to the side that shows them.
			const bool shows = !phase.hidden && phase.module_k + phase.lower_k > 0;
			const double got = phase.lower_k > 0 ? f.lower_fps : f.module_fps;
			if (shows && got <= 0) {
				std::printf("round %d %s: no frame arrived\n", r, phase.name.c_str());
				return 1;
			}
			// Every guest shown, not only one, in phases long enough to
			// leave no doubt.
			if (phase.lower_k > 0 && measure_s >= kComparedPhaseS &&
			    lf.at("frames").size() != static_cast<size_t>(phase.lower_k)) {
				std::printf("round %d %s: frames of %zu guests of %d\n", r, phase.name.c_str(),
					    lf.at("frames").size(), phase.lower_k);
				return 1;
			}
			if (phase.sound && lf.value("sound", 0) <= 0) {
				std::printf("round %d %s: the lower bound heard nothing\n", r, phase.name.c_str());
				return 1;
			}
		}
		// The guests' own rate is what a loaded machine lets them send: the
		// module is held against the lower bound of the same round. Not in
		// phases of a few seconds (ctest's are one), where a join's first
		// second, its key frame and the climb to the top layer, weighs
		// alike on neither side.
		for (int k : {1, 4, 8}) {
			if (measure_s < kComparedPhaseS)
				break;
			const auto &modules = all["module" + std::to_string(k)],
				   &lowers = all["lower" + std::to_string(k)];
			if (modules.empty() || lowers.empty())
				continue;
			const double module = modules.back().module_fps;
			const double lower = lowers.back().lower_fps;
			if (module < lower * 0.5) {
				std::printf("round %d: %d sources took %.1f frames a second, the lower bound %.1f\n", r,
					    k, module, lower);
				return 1;
			}
		}
	}
	for (obs_source_t *s : sources)
		Disconnect(s);

	// Medians over the rounds; the idle phase's rates are the floor both
	// sides stand on (the host, the viewer, the server's traffic to nobody).
	auto median = [&](const std::string &name, double Figures::*field) {
		std::vector<double> v;
		for (const Figures &f : all[name])
			v.push_back(f.*field);
		return Median(v);
	};
	const double idle_module = median("idle", &Figures::module_cpu);
	const double idle_lower = median("idle", &Figures::lower_cpu);
	const double idle_mbps = median("idle", &Figures::mbps);
	std::printf("idle module_cpu_s_per_s=%.3f lower_cpu_s_per_s=%.3f (in C++ %.3f) downlink_mbps=%.3f\n",
		    idle_module, idle_lower, median("idlenative", &Figures::lower_cpu), idle_mbps);
	for (int k : {1, 4, 8}) {
		const std::string m = "module" + std::to_string(k), l = "lower" + std::to_string(k);
		const double mc = median(m, &Figures::module_cpu), lc = median(l, &Figures::lower_cpu);
		const double mb = median(m, &Figures::mbps) - idle_mbps, lb = median(l, &Figures::mbps) - idle_mbps;
		const double mn = mc - idle_module, ln = lc - idle_lower;
		std::printf("K=%d module cpu_s_per_s=%.3f (net %.3f) mbps=%.2f | lower cpu_s_per_s=%.3f (net %.3f) "
			    "mbps=%.2f | ratio cpu net x%.2f, mbps x%.2f | per shown guest: module %.3f cpu_s_per_s "
			    "%.2f mbps, lower %.3f %.2f\n",
			    k, mc, mn, mb, lc, ln, lb, ln > 0 ? mn / ln : 0, lb > 0 ? mb / lb : 0, mn / k, mb / k,
			    ln / k, lb / k);
		const double idle_large = median("idle", &Figures::large_mbps);
		std::printf("K=%d in packets of 600 bytes or more (video): module %.2f mbps, lower %.2f mbps\n", k,
			    median(m, &Figures::large_mbps) - idle_large, median(l, &Figures::large_mbps) - idle_large);
		const double idle_native = median("idlenative", &Figures::lower_cpu);
		const std::pair<const char *, const char *> natives[] = {{"native", "cameras only"},
									 {"sound", "with sound"},
									 {"rooms", "with sound, a room a guest"}};
		for (const auto &side : natives) {
			const std::string a = side.first + std::to_string(k);
			if (all[a].empty())
				continue;
			const double ac = median(a, &Figures::lower_cpu), an = ac - idle_native;
			const double ab = median(a, &Figures::mbps) - idle_mbps;
			std::printf("K=%d lower in C++, %s cpu_s_per_s=%.3f (net %.3f) mbps=%.2f | ratio cpu net "
				    "x%.2f, mbps x%.2f\n",
				    k, side.second, ac, an, ab, an > 0 ? mn / an : 0, ab > 0 ? mb / ab : 0);
		}
		std::map<std::string, int> module_sizes, lower_sizes;
		for (const Figures &f : all[m])
			for (const auto &s : f.sizes)
				module_sizes[s.second]++;
		for (const Figures &f : all[l])
			for (const auto &s : f.sizes)
				lower_sizes[s.second]++;
		std::string ms, ls;
		for (const auto &s : module_sizes)
			ms += " " + s.first + " x" + std::to_string(s.second);
		for (const auto &s : lower_sizes)
			ls += " " + s.first + " x" + std::to_string(s.second);
		std::printf("K=%d arriving sizes (sources times rounds): module%s | lower%s\n", k, ms.c_str(),
			    ls.c_str());
	}
	std::printf("hidden1 (pause_when_hidden, shown nowhere) module cpu_s_per_s=%.3f (net %.3f) mbps=%.3f "
		    "(audio included), in packets of 600 bytes or more %.3f (module1: %.3f)\n",
		    median("hidden1", &Figures::module_cpu), median("hidden1", &Figures::module_cpu) - idle_module,
		    median("hidden1", &Figures::mbps) - idle_mbps,
		    median("hidden1", &Figures::large_mbps) - median("idle", &Figures::large_mbps),
		    median("module1", &Figures::large_mbps) - median("idle", &Figures::large_mbps));
	double hidden_frames = 0;
	for (const Figures &f : all["hidden1"])
		hidden_frames = std::max(hidden_frames, f.module_fps);
	std::printf("hidden1 video frames per second at most %.1f\n", hidden_frames);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const int measure_s = argc > 1 ? std::atoi(argv[1]) : 0;
	const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
	settle_s = argc > 3 ? std::atoi(argv[3]) : settle_s;
	if (measure_s <= 0 || rounds <= 0 || settle_s <= 0) {
		std::fprintf(stderr, "usage: nerla-guests-bench SECONDS ROUNDS [SETTLE_SECONDS]\n");
		return 2;
	}
	UnsetProxies();
	std::vector<nlohmann::json> publishers;
	for (int k = 0; k < kGuests; k++) {
		nlohmann::json p = Publisher(Guest(k), 1280, 720, 30);
		p["simulcast"] = true;
		publishers.push_back(p);
	}
	Rig rig;
	std::vector<std::string> viewers{std::string("lower@") + kSoakRoom};
	for (int k = 0; k < kGuests; k++)
		viewers.push_back("lower" + std::to_string(k) + "@" + kSoakRoom);
	if (!StartRig(rig, "nerla-guests-bench", publishers, viewers))
		return 1;
	if (!SetUpCounter()) {
		std::fprintf(stderr, "nerla-guests-bench: no byte counter (nft, inside tests/livekit/netns-run)\n");
		return 1;
	}
	int status = 1;
	{
		ObsTestHost obs{ObsTestHost::Options{true, true}};
		if (!obs.started() || !obs.LoadModule())
			return HostFailed("nerla-guests-bench", obs);
		status = Run(obs, rig, measure_s, rounds);
		if (const char *keep = std::getenv("NERLA_GUESTS_LOG")) {
			// The whole log, for a closer look.
			if (FILE *f = std::fopen(keep, "w")) {
				for (const auto &line : obs.Lines())
					std::fprintf(f, "%s\n", line.c_str());
				std::fclose(f);
			}
		}
		if (status != 0)
			PrintLastLines(obs, 40);
	}
	std::fflush(stdout);
	return status;
}
