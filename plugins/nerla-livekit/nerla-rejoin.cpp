#include "nerla-rejoin.h"
#include "nerla-api.h"
#include "nerla-background.h"
#include "nerla-handover.h"
#include "nerla-join.h"
#include "nerla-log.h"
#include "nerla-panel-state.h"
#include "nerla-reachable.h"
#include "nerla-sentences.h"
#include "nerla-text.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

namespace {

std::atomic<int64_t> rejoin_unit_ms{1000};

// How long a resume of the engine's may take before the room is given up.
constexpr int kResumeUnits = 10;

// A probe of the server is given at most this long, and half a unit of the
// rejoin clock when that is shorter.
constexpr std::chrono::milliseconds kProbeTimeout{500};

int RejoinDelayUnits(uint32_t attempt)
{
	return attempt <= 4 ? 1 << (attempt - 1) : 10;
}

// Faults worth another try: the network or the service's front failing, not
// the service's own no or a link that cannot work.
bool Transient(const NerlaFault &fault)
{
	switch (fault.kind) {
	case NerlaFaultKind::Failed:
	case NerlaFaultKind::NoAnswer:
	case NerlaFaultKind::BadAnswer:
	case NerlaFaultKind::Cancelled:
		return true;
	case NerlaFaultKind::Refused:
		return fault.code.empty() && fault.status >= 500;
	default:
		return false;
	}
}

// Waits until `until`; false when the run stopped meanwhile.
bool WaitWanted(nerla_livekit *instance, std::unique_lock<std::mutex> &lock, uint64_t run,
		std::chrono::steady_clock::time_point until)
{
	return !instance->wake.wait_until(lock, until, [&] { return !NerlaRunWanted(instance, run); });
}

// Gives the engine's resume of the attached room its time; when it has not
// succeeded, drops the room and starts a rejoin run, whose number it returns
// (0: nothing to do).
uint64_t AwaitResume(nerla_livekit *instance, uint64_t run, uint64_t episode)
{
	NerlaRoomHandover dropped;
	{
		std::unique_lock<std::mutex> lock(instance->mutex);
		const bool settled = instance->wake.wait_for(lock, NerlaRejoinUnit() * kResumeUnits, [&] {
			return !NerlaRunWanted(instance, run) || !instance->reconnecting ||
			       instance->resume_episode != episode;
		});
		if (settled)
			return 0;
		NERLA_LOG(LOG_WARNING, "the room did not resume within %d s; rejoining", kResumeUnits);
		dropped = NerlaTakeRoom(instance);
		instance->connected.exchange(false);
		instance->reconnecting = false;
		instance->rejoining = true;
		run = ++instance->connect_run;
		instance->wake.notify_all();
	}
	NerlaLeaveInBackground(instance, std::move(dropped));
	return run;
}

// What a try asks with: the meeting fields of the last Connect, and the
// flag that abandons its access request.
struct TryFields {
	std::string link;
	std::string password;
	std::string name;
	std::shared_ptr<std::atomic<bool>> cancel;
};

// The LiveKit server of the last access, probed while a try waits, so that
// a server back from an outage is joined at once rather than at the next
// try of the back-off.
struct ServerWatch {
	std::string url;
	bool unreachable = false; // as the last probe found it
};

// Probes the server without the lock, bounded; true when it takes a
// connection after a probe found it unreachable. A server that takes
// connections but refuses the join never cuts a wait short, so it keeps the
// back-off.
bool AnswersAgain(ServerWatch &watch)
{
	std::string host;
	uint16_t port = 0;
	if (!NerlaServerAddress(watch.url, host, port))
		return false;
	const auto timeout = std::min<std::chrono::milliseconds>(kProbeTimeout, NerlaRejoinUnit() / 2);
	const bool was_unreachable = watch.unreachable;
	watch.unreachable = NerlaProbe(host, port, timeout) == NerlaReach::Unreachable;
	return was_unreachable && !watch.unreachable;
}

// Waits until `until`, probing the server once a unit; cut short when it
// answers again. False when the run stopped meanwhile: a probe in flight
// holds that up by its time-out at most.
bool WaitForTry(nerla_livekit *instance, std::unique_lock<std::mutex> &lock, uint64_t run,
		std::chrono::steady_clock::time_point until, ServerWatch &watch, bool answered)
{
	for (;;) {
		if (!NerlaRunWanted(instance, run))
			return false;
		if (answered)
			break;
		const auto next = std::min(until, std::chrono::steady_clock::now() + NerlaRejoinUnit());
		if (!WaitWanted(instance, lock, run, next))
			return false;
		if (std::chrono::steady_clock::now() >= until)
			return true;
		lock.unlock();
		answered = AnswersAgain(watch);
		lock.lock();
	}
	NERLA_LOG(LOG_INFO, "the server answers again; rejoining now");
	return true;
}

// Says the try and waits for its time. Tries are spaced from start to
// start: a join that took its whole time-out is followed by the next at once
// once its delay has passed. The server is probed at once, so that a wait
// knows whether it was there when the try failed. False when the run
// stopped meanwhile.
bool AwaitTry(nerla_livekit *instance, uint64_t run, uint32_t attempt,
	      std::chrono::steady_clock::time_point &last_start, TryFields &fields, ServerWatch &watch)
{
	const int delay = RejoinDelayUnits(attempt);
	auto cancel = std::make_shared<std::atomic<bool>>(false);
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (!NerlaRunWanted(instance, run))
			return false;
		if (watch.url.empty())
			watch.url = instance->join_url;
		NerlaSetStatus(instance, NerlaReconnectingStatus(attempt), kNerlaStatusWarning);
		NERLA_LOG(LOG_INFO, "rejoining in %d s (try %u)", delay, attempt);
	}
	NerlaRefreshPanel(instance);
	const bool answered = AnswersAgain(watch);
	std::unique_lock<std::mutex> lock(instance->mutex);
	if (!WaitForTry(instance, lock, run, last_start + NerlaRejoinUnit() * delay, watch, answered))
		return false;
	last_start = std::chrono::steady_clock::now();
	fields.link = instance->join_link;
	fields.password = instance->join_password;
	fields.name = instance->join_name;
	fields.cancel = cancel;
	instance->run_cancel = cancel;
	return true;
}

// One try: a fresh access request and a join. True when the run is over:
// joined, refused, or no longer wanted.
bool TryRejoin(nerla_livekit *instance, uint64_t run, uint32_t attempt, const TryFields &fields, ServerWatch &watch)
{
	NerlaWatchAccess access;
	const NerlaFault fault =
		NerlaFetchWatchAccess(fields.link, fields.password, fields.name, access, fields.cancel.get());
	if (!fault && !access.ws_url.empty())
		watch.url = access.ws_url;
	if (fault && Transient(fault)) {
		NERLA_LOG(LOG_WARNING, "rejoin try %u: %s", attempt,
			  NerlaLoggedText(NerlaFaultSentence(fault)).c_str());
		return false;
	}
	if (fault) {
		const std::string sentence = NerlaFaultSentence(fault);
		{
			std::lock_guard<std::mutex> lock(instance->mutex);
			if (!NerlaRunWanted(instance, run))
				return true;
			instance->rejoining = false;
			NerlaSetStatus(instance, sentence, kNerlaStatusError);
			NERLA_LOG(LOG_ERROR, "%s", NerlaLoggedText(sentence).c_str());
		}
		NerlaRefreshPanel(instance);
		return true;
	}

	const NerlaJoinOutcome outcome = NerlaJoinAndAttach(
		instance, run, access, nullptr, NerlaStartRejoin, [&](NerlaJoinOutcome settled, bool) {
			if (settled == NerlaJoinOutcome::Failed)
				NERLA_LOG(LOG_WARNING, "rejoin try %u: room connect failed", attempt);
			else if (settled == NerlaJoinOutcome::Attached)
				NERLA_LOG(LOG_INFO, "rejoined after %u tries", attempt);
		});
	if (outcome == NerlaJoinOutcome::Failed)
		return false;
	NerlaRefreshPanel(instance);
	return true;
}

} // namespace

void NerlaSetRejoinUnit(std::chrono::milliseconds unit)
{
	rejoin_unit_ms.store(unit.count());
}

std::chrono::milliseconds NerlaRejoinUnit()
{
	return std::chrono::milliseconds(rejoin_unit_ms.load());
}

void NerlaRejoinWorker(nerla_livekit *instance, uint64_t run, bool await_resume, uint64_t episode)
{
	if (await_resume && !(run = AwaitResume(instance, run, episode)))
		return;
	auto last_start = std::chrono::steady_clock::now();
	TryFields fields;
	ServerWatch watch;
	for (uint32_t attempt = 1;; attempt++) {
		if (!AwaitTry(instance, run, attempt, last_start, fields, watch))
			return;
		if (TryRejoin(instance, run, attempt, fields, watch))
			return;
	}
}

bool NerlaStartRejoin(nerla_livekit *instance, uint64_t run, bool await_resume)
{
	std::shared_ptr<nerla_livekit> keep = instance->weak_from_this().lock();
	const uint64_t episode = instance->resume_episode;
	if (keep && NerlaRunInBackground("a rejoin", [keep, run, await_resume, episode] {
		    NerlaRejoinWorker(keep.get(), run, await_resume, episode);
	    }))
		return true;
	instance->rejoining = false;
	return false;
}
