#include "nerla-workers.h"
#include "nerla-api.h"
#include "nerla-background.h"
#include "nerla-binding.h"
#include "nerla-log.h"
#include "nerla-panel-state.h"
#include "nerla-room-events.h"
#include "nerla-sentences.h"
#include "nerla-text.h"

#include <obs.hpp>

#include <algorithm>
#include <memory>

namespace {

std::vector<SourceEntry> ToEntries(const std::vector<NerlaWatchSource> &offered)
{
	std::vector<SourceEntry> entries;
	entries.reserve(offered.size());
	for (const NerlaWatchSource &source : offered)
		entries.push_back(SourceEntry{source.identity, source.name, source.online});
	return entries;
}

// Stores the participant a connect run chose, on the host's UI thread, unless
// a choice was made meanwhile. It keeps only a weak reference to the source,
// which may be gone by then.
struct StoredChoice {
	OBSWeakSourceAutoRelease source;
	std::string identity;
};

void StoreChoice(void *param)
{
	std::unique_ptr<StoredChoice> choice(static_cast<StoredChoice *>(param));
	OBSSourceAutoRelease source = obs_weak_source_get_source(choice->source);
	if (!source)
		return;
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	if (*obs_data_get_string(settings, "source_identity") != '\0')
		return;
	// Stored as the default: the list shows it, and OBS's properties dialog,
	// which compares only values the user set, does not take it for a change
	// of the user's and ask about it when it closes. An empty row the user
	// chose would hide a default, so that one is replaced.
	if (obs_data_has_user_value(settings, "source_identity"))
		obs_data_set_string(settings, "source_identity", choice->identity.c_str());
	else
		obs_data_set_default_string(settings, "source_identity", choice->identity.c_str());
}

// Still the newest run, with no Disconnect, Destroy or later Connect since it
// began. Caller holds the lock.
bool RunWanted(const nerla_livekit *instance, uint64_t run)
{
	return instance->connect_run == run && !instance->destroying.load();
}

// Binds the participant chosen at the click, or picks the first online row
// when none was chosen. Caller holds the lock, with the new room attached.
void BindAtConnect(nerla_livekit *instance, const std::string &chosen)
{
	instance->chosen_identity = chosen;
	if (!chosen.empty()) {
		NerlaBindSource(instance, chosen);
		return;
	}
	auto first = std::find_if(instance->sources.begin(), instance->sources.end(),
				  [](const SourceEntry &entry) { return entry.online; });
	if (first == instance->sources.end())
		return;
	const SourceEntry entry = *first;
	instance->chosen_identity = entry.identity;
	obs_queue_task(OBS_TASK_UI, StoreChoice,
		       new StoredChoice{obs_source_get_weak_source(instance->source), entry.identity}, false);
	NerlaBindSource(instance, entry.identity);
	NERLA_LOG(LOG_INFO, "showing '%s'", NerlaLoggedText(entry.label).c_str());
}

// Attaches a joined room in place of any room the server ended earlier,
// which is handed back to be destroyed after the unlock. Caller holds the
// lock.
NerlaRoomHandover Attach(nerla_livekit *instance, NerlaRoomHandover &joined, const NerlaWatchAccess &access,
			 const std::string &chosen)
{
	// Detached like a user's disconnect, without touching the new state.
	NerlaRoomHandover ended = NerlaTakeRoom(instance);
	instance->room = std::move(joined.room);
	instance->delegate = std::move(joined.delegate);
	instance->connected.exchange(true);
	instance->rejoining = false;
	instance->reconnecting = false;
	instance->room_name = access.room_name;

	NerlaSetStatus(instance, NerlaConnectedStatus(access.room_name), kNerlaStatusJoined);
	NERLA_LOG(LOG_INFO, "joined room '%s'", NerlaLoggedText(access.room_name).c_str());
	instance->watch_sources = ToEntries(access.watch_sources);
	NerlaRebuildSources(instance);
	BindAtConnect(instance, chosen);
	return ended;
}

// A new room with the instance's delegate, joined with the access's
// address and token. The join runs without the lock: it can take seconds,
// and the host's threads must never wait for it. Events the room raises
// before it is attached are dropped by the handlers; attaching rebuilds from
// the room's state.
bool JoinRoom(nerla_livekit *instance, const NerlaWatchAccess &access, NerlaRoomHandover &joined)
{
	joined.room = std::make_unique<livekit::Room>();
	joined.delegate = std::make_unique<NerlaRoomDelegate>(instance, NerlaStartRejoin);
	joined.room->setDelegate(joined.delegate.get());
	livekit::RoomOptions options;
	// Only what the source shows is subscribed (the binding asks): the
	// engine decodes every subscribed track, shown or not, and the server
	// shares the downlink among them.
	options.auto_subscribe = false;
	return joined.room->connect(access.ws_url, access.token, options);
}

// The meeting fields a joined run asked with, for later rejoins. Caller
// holds the lock.
void RememberFields(nerla_livekit *instance, std::string link, std::string password, std::string name)
{
	instance->join_link = std::move(link);
	instance->join_password = std::move(password);
	instance->join_name = std::move(name);
}

} // namespace

void NerlaConnectWorker(nerla_livekit *instance, std::string link, std::string password, std::string name,
			std::string chosen, uint64_t run, const std::atomic<bool> *cancel)
{
	if (!cancel)
		cancel = &instance->destroying;
	NerlaWatchAccess access;
	const NerlaFault fault = NerlaFetchWatchAccess(link, password, name, access, cancel);

	if (fault) {
		const std::string sentence = NerlaFaultSentence(fault);
		{
			std::lock_guard<std::mutex> lock(instance->mutex);
			// A cancelled or abandoned run says nothing and leaves the flag
			// to the run that came after it.
			if (RunWanted(instance, run)) {
				instance->connecting = false;
				NerlaSetStatus(instance, sentence, kNerlaStatusError);
				NERLA_LOG(LOG_ERROR, "%s", NerlaLoggedText(sentence).c_str());
			}
		}
		NerlaRefreshPanel(instance);
		return;
	}

	NerlaRoomHandover joined;
	const bool ok = JoinRoom(instance, access, joined);

	// Rooms to destroy once the lock is released (a failed attempt's, one no
	// longer wanted, or one the server ended earlier).
	NerlaRoomHandover discarded;
	bool leave_discarded = false;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (!RunWanted(instance, run)) {
			// Joined, but for a source that is going or no longer connecting.
			if (ok)
				NERLA_LOG(LOG_INFO, "joined room '%s'", NerlaLoggedText(access.room_name).c_str());
			discarded = std::move(joined);
			leave_discarded = ok;
		} else if (!ok) {
			NerlaSetStatus(instance, NerlaRoomFailedSentence(), kNerlaStatusError);
			NERLA_LOG(LOG_ERROR, "room connect failed");
			discarded = std::move(joined);
		} else {
			discarded = Attach(instance, joined, access, chosen);
			RememberFields(instance, std::move(link), std::move(password), std::move(name));
		}
	}
	if (leave_discarded)
		NerlaLeaveRoom(discarded);
	discarded = NerlaRoomHandover();

	// Last: once the flag is clear, a click may join this thread at once.
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (RunWanted(instance, run))
			instance->connecting = false;
	}
	NerlaRefreshPanel(instance);
}

void NerlaDisconnectWorker(nerla_livekit *instance, NerlaRoomHandover handover)
{
	NerlaLeaveRoom(handover);
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		instance->disconnecting = false;
		NerlaSetStatus(instance, obs_module_text("Nerla.Playout.Disconnected"), kNerlaStatusError);
	}
	NerlaRefreshPanel(instance);
}

void NerlaRefreshWorker(nerla_livekit *instance, std::string link, std::string password, std::string name)
{
	NerlaWatchAccess access;
	const NerlaFault fault = NerlaFetchWatchAccess(link, password, name, access, &instance->destroying);
	const std::string sentence = NerlaFaultSentence(fault);

	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		instance->refreshing = false;
		// A request aborted because the source is going says nothing.
		const bool going = instance->destroying.load();
		if (!going && fault) {
			NerlaSetStatus(instance, sentence, kNerlaStatusError);
			NERLA_LOG(LOG_ERROR, "refresh failed: %s", NerlaLoggedText(sentence).c_str());
		} else if (!going) {
			instance->watch_sources = ToEntries(access.watch_sources);
			NerlaRebuildSources(instance);
			NERLA_LOG(LOG_INFO, "%zu source(s) after refresh", instance->sources.size());
			// Puts back the joined status over an earlier refresh's failure;
			// the room's name stays the one joined.
			if (instance->connected.load() && !instance->connecting && !instance->disconnecting)
				NerlaSetStatus(instance, NerlaConnectedStatus(instance->room_name), kNerlaStatusJoined);
		}
	}
	NerlaRefreshPanel(instance);
}

namespace {

std::atomic<int64_t> rejoin_unit_ms{1000};

// How long a resume of the engine's may take before the room is given up.
constexpr int kResumeUnits = 10;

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
	return !instance->wake.wait_until(lock, until, [&] { return !RunWanted(instance, run); });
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
			return !RunWanted(instance, run) || !instance->reconnecting ||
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
	// Tries are spaced from start to start: a join that took its whole
	// time-out is followed by the next at once once its delay has passed.
	auto last_start = std::chrono::steady_clock::now();
	for (uint32_t attempt = 1;; attempt++) {
		const int delay = RejoinDelayUnits(attempt);
		std::string link, password, name;
		auto cancel = std::make_shared<std::atomic<bool>>(false);
		{
			std::unique_lock<std::mutex> lock(instance->mutex);
			if (!RunWanted(instance, run))
				return;
			NerlaSetStatus(instance, NerlaReconnectingStatus(attempt), kNerlaStatusWarning);
			NERLA_LOG(LOG_INFO, "rejoining in %d s (try %u)", delay, attempt);
		}
		NerlaRefreshPanel(instance);
		{
			std::unique_lock<std::mutex> lock(instance->mutex);
			if (!WaitWanted(instance, lock, run, last_start + NerlaRejoinUnit() * delay))
				return;
			last_start = std::chrono::steady_clock::now();
			link = instance->join_link;
			password = instance->join_password;
			name = instance->join_name;
			instance->run_cancel = cancel;
		}

		NerlaWatchAccess access;
		const NerlaFault fault = NerlaFetchWatchAccess(link, password, name, access, cancel.get());
		if (fault && Transient(fault)) {
			NERLA_LOG(LOG_WARNING, "rejoin try %u: %s", attempt,
				  NerlaLoggedText(NerlaFaultSentence(fault)).c_str());
			continue;
		}
		if (fault) {
			const std::string sentence = NerlaFaultSentence(fault);
			{
				std::lock_guard<std::mutex> lock(instance->mutex);
				if (!RunWanted(instance, run))
					return;
				instance->rejoining = false;
				NerlaSetStatus(instance, sentence, kNerlaStatusError);
				NERLA_LOG(LOG_ERROR, "%s", NerlaLoggedText(sentence).c_str());
			}
			NerlaRefreshPanel(instance);
			return;
		}

		NerlaRoomHandover joined;
		const bool ok = JoinRoom(instance, access, joined);
		NerlaRoomHandover discarded;
		bool leave_discarded = false;
		bool done = true;
		{
			std::lock_guard<std::mutex> lock(instance->mutex);
			if (!RunWanted(instance, run)) {
				discarded = std::move(joined);
				leave_discarded = ok;
			} else if (!ok) {
				NERLA_LOG(LOG_WARNING, "rejoin try %u: room connect failed", attempt);
				discarded = std::move(joined);
				done = false;
			} else {
				const std::string choice = instance->chosen_identity;
				discarded = Attach(instance, joined, access, choice);
				NERLA_LOG(LOG_INFO, "rejoined after %u tries", attempt);
			}
		}
		if (leave_discarded)
			NerlaLeaveRoom(discarded);
		discarded = NerlaRoomHandover();
		if (done) {
			NerlaRefreshPanel(instance);
			return;
		}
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
