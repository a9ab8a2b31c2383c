#include "nerla-workers.h"
#include "nerla-api.h"
#include "nerla-binding.h"
#include "nerla-log.h"
#include "nerla-panel.h"
#include "nerla-room-events.h"
#include "nerla-sentences.h"
#include "nerla-text.h"

#include <obs.hpp>

#include <algorithm>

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
		BindSource(instance, chosen);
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
	BindSource(instance, entry.identity);
	NERLA_LOG(LOG_INFO, "showing '%s'", NerlaLoggedText(entry.label).c_str());
}

// Attaches a joined room in place of any room the server ended earlier,
// which is handed back to be destroyed after the unlock. Caller holds the
// lock.
NerlaRoomHandover Attach(nerla_livekit *instance, NerlaRoomHandover &joined, const NerlaWatchAccess &access,
			 const std::string &chosen)
{
	// Detached like a user's disconnect, without touching the new state.
	NerlaRoomHandover ended = TakeRoom(instance);
	instance->room = std::move(joined.room);
	instance->delegate = std::move(joined.delegate);
	instance->connected.exchange(true);

	SetStatus(instance, NerlaConnectedStatus(access.room_name), kNerlaStatusJoined);
	NERLA_LOG(LOG_INFO, "joined room '%s'", NerlaLoggedText(access.room_name).c_str());
	instance->watch_sources = ToEntries(access.watch_sources);
	RebuildSources(instance);
	BindAtConnect(instance, chosen);
	return ended;
}

} // namespace

void ConnectWorker(nerla_livekit *instance, std::string link, std::string password, std::string name,
		   std::string chosen, uint64_t run)
{
	NerlaWatchAccess access;
	const NerlaFault fault = NerlaFetchWatchAccess(link, password, name, access, &instance->destroying);

	if (fault) {
		const std::string sentence = NerlaFaultSentence(fault);
		{
			std::lock_guard<std::mutex> lock(instance->mutex);
			instance->connecting = false;
			if (RunWanted(instance, run)) {
				SetStatus(instance, sentence, kNerlaStatusError);
				NERLA_LOG(LOG_ERROR, "%s", NerlaLoggedText(sentence).c_str());
			}
		}
		NerlaRefreshPanel(instance);
		return;
	}

	// The join runs without the lock: it can take seconds, and the host's
	// threads (the graphics thread in Update, the UI thread in the panel)
	// must never wait for it. Events the room raises before it is attached
	// are dropped by the handlers; attaching rebuilds from the room's state.
	NerlaRoomHandover joined;
	joined.room = std::make_unique<livekit::Room>();
	joined.delegate = std::make_unique<NerlaRoomDelegate>(instance);
	joined.room->setDelegate(joined.delegate.get());
	livekit::RoomOptions options;
	options.auto_subscribe = true;
	const bool ok = joined.room->connect(access.ws_url, access.token, options);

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
			SetStatus(instance, obs_module_text("Nerla.Playout.RoomFailed"), kNerlaStatusError);
			NERLA_LOG(LOG_ERROR, "room connect failed");
			discarded = std::move(joined);
		} else {
			discarded = Attach(instance, joined, access, chosen);
		}
	}
	if (leave_discarded)
		LeaveRoom(discarded);
	discarded = NerlaRoomHandover();

	// Last: once the flag is clear, a click may join this thread at once.
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		instance->connecting = false;
	}
	NerlaRefreshPanel(instance);
}

void DisconnectWorker(nerla_livekit *instance, NerlaRoomHandover handover)
{
	LeaveRoom(handover);
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		instance->disconnecting = false;
		SetStatus(instance, obs_module_text("Nerla.Playout.Disconnected"), kNerlaStatusError);
	}
	NerlaRefreshPanel(instance);
}

void RefreshWorker(nerla_livekit *instance, std::string link, std::string password, std::string name)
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
			SetStatus(instance, sentence, kNerlaStatusError);
			NERLA_LOG(LOG_ERROR, "refresh failed: %s", NerlaLoggedText(sentence).c_str());
		} else if (!going) {
			instance->watch_sources = ToEntries(access.watch_sources);
			RebuildSources(instance);
			NERLA_LOG(LOG_INFO, "%zu source(s) after refresh", instance->sources.size());
		}
	}
	NerlaRefreshPanel(instance);
}
