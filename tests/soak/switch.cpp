// Switching a source's participant in a busy room, with a render-gap watch.
// A room of 20 guests (320x180 at 15 fps, each picture marked with its
// guest's number, and a tone) and one source of the shipped module, filling
// the scene libobs renders, bound to one of them. All the run long, every 1
// to 3 s one guest leaves and one who left earlier joins again. Phases of
// SECONDS alternate, switch first in even rounds and control first in odd
// ones: in a switch phase the source is switched to another guest in the
// room about once a second through obs_source_update, as OBS's dialog does;
// in a control phase it stays on its guest. Run it inside
// tests/livekit/netns-run, under an X display:
//
//   nerla-switch SECONDS ROUNDS [SEED [STALL_MS]]
//
// STALL_MS makes each update call wait that long more, as the module's
// update once waited inside the engine: to see the watch catch it.
//
// Each phase reports the gaps between libobs's renders of its output (its
// main render callback, timed on the graphics thread), libobs's own count of
// lagged frames, how long each call of the source's update took (the
// module's update, wrapped where it registers its source type) and, for each
// switch, the time from obs_source_update to the new guest's first frame
// handed to libobs and to the first output frame that shows it.
//
// Figures go to standard output; the exit status is non-zero when a step
// failed (the source's join, a guest's leave or join, a switch that brings
// no frame of the new guest within 15 s), never on a time.

#include "rig.h"

#include <obs.hpp>
#include <util/platform.h>

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace std::chrono;
using Clock = steady_clock;

namespace {

constexpr int kGuests = 20;
constexpr int kGuestFps = 15;
// libobs's output runs at 30 fps here (obs-test-host.cpp): two intervals.
constexpr uint64_t kGapNs = 66000000;
constexpr auto kSwitchEvery = seconds(1);
constexpr auto kSwitchBound = seconds(15);
// A guest back in the room is switched to only once the module has surely
// heard of them and their tracks; a switch to someone not yet in the room
// waits for their join, which is another figure.
constexpr uint64_t kSettledNs = 1500000000ull;
constexpr const char *kSourceId = "nerla_livekit_source";

std::string Guest(int k)
{
	return "p" + std::to_string(k);
}

double Ms(uint64_t ns)
{
	return static_cast<double>(ns) / 1e6;
}

// The band publisher.py --mark draws across the upper quarter: 12 bits of the
// number in as many cells, then the same bits inverted; -1 where a pair
// agrees (a blank picture, a blend of two guests).
constexpr uint32_t kMarkBits = 12;

int ReadMark(const uint8_t *row, uint32_t width, uint32_t bytes_per_pixel)
{
	const uint32_t cells = 2 * kMarkBits;
	const auto lit = [&](uint32_t cell) {
		return row[static_cast<size_t>((2 * cell + 1) * width / (2 * cells)) * bytes_per_pixel] > 128;
	};
	int value = 0;
	for (uint32_t bit = 0; bit < kMarkBits; bit++) {
		const bool on = lit(bit);
		if (on == lit(bit + kMarkBits))
			return -1;
		value = value << 1 | (on ? 1 : 0);
	}
	return value;
}

// What the probes record, from libobs's graphics and video threads and the
// module's frame threads.
struct Watch {
	std::mutex mutex;
	std::vector<uint64_t> renders; // os_gettime_ns of each render
	struct Call {
		uint64_t at, took;
	};
	std::vector<Call> updates; // the source's update, as libobs calls it
	// The switch under way: the guest expected, when their first frame
	// reached libobs and when an output frame first showed them.
	int expected = -1;
	uint64_t arrived = 0, drawn = 0;
	// Output frames of another guest after the expected one's first.
	long stale = 0;
};

Watch g_watch;

void (*g_module_update)(void *, obs_data_t *) = nullptr;
int g_stall_ms = 0;

void TimedUpdate(void *data, obs_data_t *settings)
{
	const uint64_t at = os_gettime_ns();
	g_module_update(data, settings);
	if (g_stall_ms > 0)
		std::this_thread::sleep_for(milliseconds(g_stall_ms));
	const uint64_t took = os_gettime_ns() - at;
	std::lock_guard<std::mutex> lock(g_watch.mutex);
	g_watch.updates.push_back({at, took});
}

void OnRender(void *, uint32_t, uint32_t)
{
	const uint64_t now = os_gettime_ns();
	std::lock_guard<std::mutex> lock(g_watch.mutex);
	g_watch.renders.push_back(now);
}

void OnOutput(void *, video_data *frame)
{
	obs_video_info ovi;
	if (!obs_get_video_info(&ovi))
		return;
	// The luma plane of the NV12 output, which the guest fills.
	const int mark = ReadMark(frame->data[0] + static_cast<size_t>(ovi.output_height / 4) * frame->linesize[0],
				  ovi.output_width, 1);
	std::lock_guard<std::mutex> lock(g_watch.mutex);
	if (mark < 0 || g_watch.expected < 0)
		return;
	if (mark == g_watch.expected) {
		if (!g_watch.drawn)
			g_watch.drawn = frame->timestamp;
	} else if (g_watch.drawn) {
		g_watch.stale++;
	}
}

} // namespace

// The module's calls of these two find this program's definitions before
// libobs's (the program exports its symbols): its source type is registered
// with a timed update, and every frame it hands over is looked at first.
extern "C" void obs_register_source_s(const struct obs_source_info *info, size_t size)
{
	using Real = void (*)(const struct obs_source_info *, size_t);
	static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "obs_register_source_s"));
	static obs_source_info timed;
	if (!info || !info->id || std::strcmp(info->id, kSourceId) != 0 || !info->update ||
	    size != sizeof(obs_source_info)) {
		real(info, size);
		return;
	}
	timed = *info;
	g_module_update = info->update;
	timed.update = TimedUpdate;
	real(&timed, size);
}

extern "C" void obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	if (frame && frame->format == VIDEO_FORMAT_RGBA && frame->width >= 2 * kMarkBits && frame->height > 0) {
		const uint64_t now = os_gettime_ns();
		const int mark = ReadMark(frame->data[0] + static_cast<size_t>(frame->height / 4) * frame->linesize[0],
					  frame->width, 4);
		std::lock_guard<std::mutex> lock(g_watch.mutex);
		if (mark >= 0 && mark == g_watch.expected && !g_watch.arrived)
			g_watch.arrived = now;
	}
	LibobsOutputVideo(source, frame);
}

namespace {

// Who is in the room. A thread of its own makes guests leave and come back
// through stack.py; the guests the source shows or is switching to are
// pinned, and it leaves them alone.
struct Churn {
	Stack &stack;
	std::mt19937 random;
	std::mutex mutex;
	std::condition_variable wake;
	bool stop = false;
	std::string error;
	std::vector<uint64_t> in_since; // 0: away, leaving or joining
	// Shown since they last joined: the module has subscribed to them.
	std::vector<bool> shown_before;
	std::set<int> pinned;
	long leaves = 0, joins = 0;
	std::thread thread;

	// shown: the guest the source is bound to from the start.
	Churn(Stack &s, unsigned seed, int shown)
		: stack(s), random(seed), in_since(kGuests, 1), shown_before(kGuests, false), pinned{shown}
	{
		shown_before[shown] = true;
		thread = std::thread([this] { Run(); });
	}
	~Churn() { Stop(); }

	void Stop()
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			stop = true;
		}
		wake.notify_all();
		if (thread.joinable())
			thread.join();
	}

	void Run()
	{
		std::deque<int> away;
		std::unique_lock<std::mutex> lock(mutex);
		while (!wake.wait_for(lock, milliseconds(std::uniform_int_distribution<int>(1000, 3000)(random)),
				      [&] { return stop; })) {
			std::vector<int> candidates;
			for (int k = 0; k < kGuests; k++)
				if (in_since[k] && !pinned.count(k))
					candidates.push_back(k);
			if (candidates.empty())
				continue;
			const int leaving =
				candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(random)];
			in_since[leaving] = 0;
			// The one away longest comes back once a second is away.
			const int back = away.empty() ? -1 : away.front();
			lock.unlock();
			std::string why, failed;
			if (!stack.command(Guest(leaving), "leave", nullptr, &why))
				failed = Guest(leaving) + " did not leave: ";
			else if (back >= 0 && !stack.command(Guest(back), "join", nullptr, &why))
				failed = Guest(back) + " did not join again: ";
			lock.lock();
			if (!failed.empty()) {
				error = failed + why;
				return;
			}
			leaves++;
			away.push_back(leaving);
			if (back >= 0) {
				away.pop_front();
				joins++;
				in_since[back] = os_gettime_ns();
				shown_before[back] = false;
			}
		}
	}

	bool Failed(std::string *why)
	{
		std::lock_guard<std::mutex> lock(mutex);
		*why = error;
		return !error.empty();
	}

	// Another guest settled in the room, pinned with the one shown; -1 if
	// there is none. again: they were shown before since their join.
	int PickTarget(int shown, bool *again)
	{
		std::lock_guard<std::mutex> lock(mutex);
		const uint64_t now = os_gettime_ns();
		std::vector<int> candidates;
		for (int k = 0; k < kGuests; k++)
			if (k != shown && in_since[k] && now - in_since[k] >= kSettledNs)
				candidates.push_back(k);
		if (candidates.empty())
			return -1;
		const int target = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(random)];
		pinned = {shown, target};
		*again = shown_before[target];
		shown_before[target] = true;
		return target;
	}

	void Pin(int shown)
	{
		std::lock_guard<std::mutex> lock(mutex);
		pinned = {shown};
	}

	long Events()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return leaves + joins;
	}
};

// Starts watching for the guest's first frame; returns the time it started.
uint64_t Expect(int guest)
{
	std::lock_guard<std::mutex> lock(g_watch.mutex);
	g_watch.expected = guest;
	g_watch.arrived = g_watch.drawn = 0;
	g_watch.stale = 0;
	return os_gettime_ns();
}

bool Drawn()
{
	std::lock_guard<std::mutex> lock(g_watch.mutex);
	return g_watch.drawn != 0;
}

struct PhaseFigures {
	bool switching = false;
	double seconds = 0, cpu_s = 0;
	std::vector<double> gaps_ms;
	double max_gap_at_update_ms = 0; // the gap that holds an update call
	size_t renders = 0;
	long lagged = 0, frames = 0, stale = 0, churn = 0;
	std::vector<double> update_ms, arrival_ms, drawn_ms;
	// drawn_ms of guests shown for the first time since their join, and
	// of guests shown again.
	std::vector<double> drawn_first_ms, drawn_again_ms;
	int switches = 0;
};

std::string Spread(const std::vector<double> &v)
{
	if (v.empty())
		return "n=0";
	char text[128];
	std::snprintf(text, sizeof(text), "median=%.2f p90=%.2f max=%.2f n=%zu", Median(v), Percentile(v, 0.9),
		      Percentile(v, 1), v.size());
	return text;
}

long Over(const std::vector<double> &gaps_ms)
{
	return std::count_if(gaps_ms.begin(), gaps_ms.end(), [](double g) { return g > Ms(kGapNs); });
}

void Print(const char *what, const PhaseFigures &f)
{
	const double minutes = f.seconds / 60;
	std::printf("%s seconds=%.1f renders=%zu max_gap_ms=%.1f p99_gap_ms=%.1f gaps_over_66ms=%ld "
		    "lagged_frames=%ld (per minute %.1f of %.0f frames) max_gap_at_update_ms=%.1f churn_events=%ld "
		    "cpu_s_per_s=%.3f\n",
		    what, f.seconds, f.renders, f.gaps_ms.empty() ? 0 : Percentile(f.gaps_ms, 1),
		    f.gaps_ms.empty() ? 0 : Percentile(f.gaps_ms, 0.99), Over(f.gaps_ms), f.lagged,
		    minutes > 0 ? static_cast<double>(f.lagged) / minutes : 0,
		    minutes > 0 ? static_cast<double>(f.frames) / minutes : 0, f.max_gap_at_update_ms, f.churn,
		    f.seconds > 0 ? f.cpu_s / f.seconds : 0);
	if (f.switching)
		std::printf("%s switches=%d update_ms %s | switch_to_arrival_ms %s | switch_to_drawn_ms %s | "
			    "stale_frames=%ld\n",
			    what, f.switches, Spread(f.update_ms).c_str(), Spread(f.arrival_ms).c_str(),
			    Spread(f.drawn_ms).c_str(), f.stale);
	if (f.switching)
		std::printf("%s switch_to_drawn_ms first shown since their join: %s | shown again: %s\n", what,
			    Spread(f.drawn_first_ms).c_str(), Spread(f.drawn_again_ms).c_str());
	std::fflush(stdout);
}

// Waits for the first output frame of the guest expected since `from`;
// false after kSwitchBound or when the churn failed.
bool AwaitGuest(Churn &churn, int guest, uint64_t from, bool again, PhaseFigures *f)
{
	std::string why;
	if (!WaitWithUi([&] { return Drawn() || churn.Failed(&why); }, kSwitchBound) || !Drawn()) {
		std::printf("switch to %s: %s\n", Guest(guest).c_str(),
			    why.empty() ? "no frame of theirs shown within 15 s" : why.c_str());
		return false;
	}
	std::lock_guard<std::mutex> lock(g_watch.mutex);
	if (f) {
		if (g_watch.arrived)
			f->arrival_ms.push_back(Ms(g_watch.arrived - from));
		const double drawn = Ms(g_watch.drawn > from ? g_watch.drawn - from : 0);
		f->drawn_ms.push_back(drawn);
		(again ? f->drawn_again_ms : f->drawn_first_ms).push_back(drawn);
	}
	return true;
}

bool RunPhase(Churn &churn, obs_source_t *source, bool switching, int length_s, int *shown, PhaseFigures *f)
{
	{
		std::lock_guard<std::mutex> lock(g_watch.mutex);
		g_watch.renders.clear();
		g_watch.updates.clear();
	}
	f->switching = switching;
	const uint32_t lagged_a = obs_get_lagged_frames(), frames_a = obs_get_total_frames();
	const double cpu_a = ProcessCpuSeconds();
	const long churn_a = churn.Events();
	const auto start = Clock::now();
	const auto end = start + seconds(length_s);
	std::string why;
	while (Clock::now() < end) {
		if (churn.Failed(&why)) {
			std::printf("the room's churn failed: %s\n", why.c_str());
			return false;
		}
		if (!switching) {
			WaitWithUi([] { return false; },
				   std::min(milliseconds(200), duration_cast<milliseconds>(end - Clock::now())));
			continue;
		}
		const auto next = Clock::now() + kSwitchEvery;
		bool again = false;
		const int target = churn.PickTarget(*shown, &again);
		if (target < 0) {
			WaitWithUi([] { return false; }, milliseconds(200));
			continue;
		}
		const uint64_t from = Expect(target);
		ChooseRow(source, Guest(target));
		if (!AwaitGuest(churn, target, from, again, f))
			return false;
		f->switches++;
		*shown = target;
		churn.Pin(target);
		WaitWithUi([] { return false; }, duration_cast<milliseconds>(next - Clock::now()));
	}
	f->seconds = duration<double>(Clock::now() - start).count();
	f->cpu_s = ProcessCpuSeconds() - cpu_a;
	f->lagged = static_cast<long>(obs_get_lagged_frames() - lagged_a);
	f->frames = static_cast<long>(obs_get_total_frames() - frames_a);
	f->churn = churn.Events() - churn_a;
	std::vector<uint64_t> renders;
	std::vector<Watch::Call> updates;
	{
		std::lock_guard<std::mutex> lock(g_watch.mutex);
		renders.swap(g_watch.renders);
		updates.swap(g_watch.updates);
		f->stale = g_watch.stale;
	}
	f->renders = renders.size();
	for (size_t i = 1; i < renders.size(); i++)
		f->gaps_ms.push_back(Ms(renders[i] - renders[i - 1]));
	for (const Watch::Call &call : updates) {
		f->update_ms.push_back(Ms(call.took));
		// The update runs in the graphics thread's tick, before the render.
		const auto after = std::upper_bound(renders.begin(), renders.end(), call.at);
		if (after != renders.begin() && after != renders.end())
			f->max_gap_at_update_ms = std::max(f->max_gap_at_update_ms, Ms(*after - *(after - 1)));
	}
	return true;
}

void Merge(PhaseFigures &into, const PhaseFigures &f)
{
	into.switching = f.switching;
	into.seconds += f.seconds;
	into.cpu_s += f.cpu_s;
	into.renders += f.renders;
	into.gaps_ms.insert(into.gaps_ms.end(), f.gaps_ms.begin(), f.gaps_ms.end());
	into.max_gap_at_update_ms = std::max(into.max_gap_at_update_ms, f.max_gap_at_update_ms);
	into.lagged += f.lagged;
	into.frames += f.frames;
	into.stale += f.stale;
	into.churn += f.churn;
	into.update_ms.insert(into.update_ms.end(), f.update_ms.begin(), f.update_ms.end());
	into.arrival_ms.insert(into.arrival_ms.end(), f.arrival_ms.begin(), f.arrival_ms.end());
	into.drawn_ms.insert(into.drawn_ms.end(), f.drawn_ms.begin(), f.drawn_ms.end());
	into.drawn_first_ms.insert(into.drawn_first_ms.end(), f.drawn_first_ms.begin(), f.drawn_first_ms.end());
	into.drawn_again_ms.insert(into.drawn_again_ms.end(), f.drawn_again_ms.begin(), f.drawn_again_ms.end());
	into.switches += f.switches;
}

int Run(Rig &rig, int phase_s, int rounds, unsigned seed)
{
	obs_scene_t *scene = obs_scene_create("switch");
	obs_set_output_source(0, obs_scene_get_source(scene));
	obs_source_t *source = MakeSource("Switch", rig.Link(), Guest(0));
	obs_video_info ovi;
	obs_get_video_info(&ovi);
	vec2 canvas;
	vec2_set(&canvas, static_cast<float>(ovi.base_width), static_cast<float>(ovi.base_height));
	obs_sceneitem_t *item = obs_scene_add(scene, source);
	obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
	obs_sceneitem_set_bounds(item, &canvas);
	obs_add_main_render_callback(OnRender, nullptr);
	obs_add_raw_video_callback(nullptr, OnOutput, nullptr);
	struct Teardown {
		obs_scene_t *scene;
		obs_source_t *source;
		~Teardown()
		{
			obs_remove_raw_video_callback(OnOutput, nullptr);
			obs_remove_main_render_callback(OnRender, nullptr);
			obs_set_output_source(0, nullptr);
			obs_source_remove(source);
			obs_source_release(source);
			obs_scene_release(scene);
			WaitForDestroyQueue();
		}
	} teardown{scene, source};

	int status = 1;
	int shown = 0;
	{
		Churn churn(rig.stack, seed, shown);
		const uint64_t from = Expect(shown);
		if (!Connect(source)) {
			std::printf("the source did not connect\n");
			return 1;
		}
		PhaseFigures first;
		if (!AwaitGuest(churn, shown, from, false, &first))
			return 1;
		std::printf("connected: first frame of %s shown %.1f ms after the click\n", Guest(shown).c_str(),
			    first.drawn_ms.front());
		// The join's own work is over before the first phase.
		WaitWithUi([] { return false; }, seconds(3));
		std::map<bool, PhaseFigures> all;
		status = 0;
		for (int r = 0; r < rounds && status == 0; r++) {
			for (int i = 0; i < 2; i++) {
				const bool switching = (r % 2 == 0) == (i == 0);
				PhaseFigures f;
				if (!RunPhase(churn, source, switching, phase_s, &shown, &f)) {
					status = 1;
					break;
				}
				const std::string what =
					"round " + std::to_string(r) + (switching ? " switch" : " control");
				Print(what.c_str(), f);
				Merge(all[switching], f);
			}
		}
		std::string why;
		if (churn.Failed(&why)) {
			std::printf("the room's churn failed: %s\n", why.c_str());
			status = 1;
		}
		churn.Stop();
		if (status == 0) {
			Print("all switch", all[true]);
			Print("all control", all[false]);
		}
	}
	if (!Disconnect(source)) {
		std::printf("the source did not leave\n");
		status = 1;
	}
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	const int phase_s = argc > 2 ? std::atoi(argv[1]) : 0;
	const int rounds = argc > 2 ? std::atoi(argv[2]) : 0;
	const unsigned seed =
		argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : std::random_device{}();
	g_stall_ms = argc > 4 ? std::atoi(argv[4]) : 0;
	if (phase_s <= 0 || rounds <= 0 || g_stall_ms < 0) {
		std::fprintf(stderr, "usage: nerla-switch SECONDS ROUNDS [SEED [STALL_MS]]\n");
		return 2;
	}
	UnsetProxies();
	std::printf("seed=%u stall_ms=%d\n", seed, g_stall_ms);
	std::vector<nlohmann::json> publishers;
	for (int k = 0; k < kGuests; k++) {
		nlohmann::json p = Publisher(Guest(k), 320, 180, kGuestFps);
		p["mark"] = k;
		publishers.push_back(p);
	}
	Rig rig;
	std::string error;
	if (!rig.Start(publishers, &error)) {
		std::fprintf(stderr, "nerla-switch: %s\n", error.c_str());
		return 1;
	}
	int status = 1;
	{
		ObsTestHost obs{ObsTestHost::Options{true, true}};
		if (!obs.started() || !obs.LoadModule() || !g_module_update) {
			std::fprintf(stderr, "nerla-switch: libobs or the module did not start, or its update is not "
					     "timed\n");
			return 1;
		}
		status = Run(rig, phase_s, rounds, seed);
		if (status != 0) {
			// The module's and the engine's last words, for the cause.
			const auto lines = obs.Lines();
			for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); i++)
				std::fprintf(stderr, "%s\n", lines[i].c_str());
		}
	}
	std::fflush(stdout);
	return status;
}
