/*
 * Blanks a source by handing OBS a null frame while the gate's mutex is held, and keeps the flags
 * that say whether it is already blank. Mute, loss and the end of a room blank straight from the
 * caller; a stall is found by a worker thread that runs posted tasks and then NerlaGateCheckStall
 * in each round. The worker's own mutex is released before either, and nothing here clears
 * stopping once it is set.
 */
#include "nerla-gate.h"
#include "nerla-log.h"
#include "nerla-text.h"

#include <util/platform.h>

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

void NerlaGateBind(nerla_livekit *instance, const std::string &who, bool watch, bool video_muted, bool audio_muted)
{
	const uint64_t now = os_gettime_ns();
	NerlaMediaGate &gate = instance->gate;
	std::lock_guard<std::mutex> lock(gate.mutex);
	gate.who = who;
	gate.watch = watch;
	gate.video_off = video_muted;
	gate.audio_off = audio_muted;
	gate.vanished = false;
	gate.arrived_size = 0;
	NerlaAudioClockReset(gate.audio_clock);
	// The watch starts with the binding: a camera that never sends is
	// blanked (and said so) like one that stops.
	gate.last_video_ns = now;
}

void NerlaGateMuted(nerla_livekit *instance, bool video, bool muted)
{
	const uint64_t now = os_gettime_ns();
	NerlaMediaGate &gate = instance->gate;
	std::lock_guard<std::mutex> lock(gate.mutex);
	if (!video) {
		gate.audio_off = muted;
		// Nothing is handed over while muted: the sound after it is placed
		// by its own arrival.
		NerlaAudioClockReset(gate.audio_clock);
		return;
	}
	gate.video_off = muted;
	gate.vanished = false;
	// The stall limit starts afresh, so time spent muted does not count as a stall after the
	// unmute.
	gate.last_video_ns = now;
	if (muted)
		obs_source_output_video(instance->source, nullptr);
}

void NerlaGateEnded(nerla_livekit *instance)
{
	std::lock_guard<std::mutex> lock(instance->gate.mutex);
	instance->gate.watch = false;
	obs_source_output_video(instance->source, nullptr);
}

void NerlaGateLost(nerla_livekit *instance)
{
	NerlaMediaGate &gate = instance->gate;
	std::lock_guard<std::mutex> lock(gate.mutex);
	if (gate.vanished || gate.video_off)
		return;
	gate.vanished = true;
	obs_source_output_video(instance->source, nullptr);
	NERLA_LOG(LOG_WARNING, "'%s' lost their connection, nothing shown", NerlaLoggedText(gate.who).c_str());
}

bool NerlaGateCheckStall(nerla_livekit *instance, uint64_t now_ns)
{
	NerlaMediaGate &gate = instance->gate;
	std::lock_guard<std::mutex> lock(gate.mutex);
	// The watchdog reads the clock before it gets this lock, so a binding or unmute may have
	// stored a later time; without the comparison the unsigned difference would wrap to a huge
	// value and pass for a stall. With the last time at 10.0 s, a check at 12.9 s does nothing and
	// one at 13.0 s blanks.
	if (!gate.watch || gate.video_off || gate.vanished || now_ns < gate.last_video_ns ||
	    now_ns - gate.last_video_ns < kNerlaStallNs)
		return false;
	gate.vanished = true;
	obs_source_output_video(instance->source, nullptr);
	NERLA_LOG(LOG_WARNING, "'%s' sends no picture, nothing shown", NerlaLoggedText(gate.who).c_str());
	return true;
}

namespace {

// Often enough that a stalled camera is blanked within a fifth of a second
// of its limit.
constexpr auto kWatchdogRound = std::chrono::milliseconds(200);

void RunWatchdog(nerla_livekit *instance)
{
	NerlaWatchdog &watchdog = instance->watchdog;
	std::unique_lock<std::mutex> lock(watchdog.mutex);
	for (;;) {
		watchdog.wake.wait_for(lock, kWatchdogRound,
				       [&] { return watchdog.stopping || !watchdog.tasks.empty(); });
		if (watchdog.stopping)
			return;
		std::deque<std::function<void()>> tasks;
		// The whole queue is taken so that tasks run unlocked: a task may itself call
		// NerlaPostTask, and what it adds runs in the next round.
		tasks.swap(watchdog.tasks);
		lock.unlock();
		for (auto &task : tasks)
			task();
		NerlaGateCheckStall(instance, os_gettime_ns());
		lock.lock();
	}
}

} // namespace

void NerlaPostTask(nerla_livekit *instance, std::function<void()> task)
{
	NerlaWatchdog &watchdog = instance->watchdog;
	{
		std::lock_guard<std::mutex> lock(watchdog.mutex);
		if (watchdog.stopping || !watchdog.thread.joinable())
			return;
		watchdog.tasks.push_back(std::move(task));
	}
	watchdog.wake.notify_all();
}

bool NerlaTasksRun(nerla_livekit *instance)
{
	NerlaWatchdog &watchdog = instance->watchdog;
	std::lock_guard<std::mutex> lock(watchdog.mutex);
	return !watchdog.stopping && watchdog.thread.joinable();
}

bool NerlaStartWatchdog(nerla_livekit *instance)
{
	std::thread thread;
	try {
		thread = std::thread(RunWatchdog, instance);
	} catch (const std::system_error &e) {
		NERLA_LOG(LOG_ERROR, "could not start a worker: %s", e.what());
		return false;
	}
	// Until the handle is stored here NerlaPostTask drops its task, even if the worker is already
	// running.
	std::lock_guard<std::mutex> lock(instance->watchdog.mutex);
	instance->watchdog.thread = std::move(thread);
	return true;
}

void NerlaStopWatchdog(nerla_livekit *instance)
{
	NerlaWatchdog &watchdog = instance->watchdog;
	std::thread thread;
	{
		std::lock_guard<std::mutex> lock(watchdog.mutex);
		watchdog.stopping = true;
		// Joined only after the unlock, since the worker needs the mutex to return from its wait.
		// A second call finds no thread to join. A task must not call this, as a thread cannot
		// join itself.
		thread = std::move(watchdog.thread);
	}
	watchdog.wake.notify_all();
	if (thread.joinable())
		thread.join();
}
