#include "nerla-join.h"
#include "nerla-binding.h"
#include "nerla-handover.h"
#include "nerla-log.h"
#include "nerla-sentences.h"
#include "nerla-text.h"

#include <obs.hpp>

#include <algorithm>
#include <memory>

namespace {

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
	instance->join_url = access.ws_url;

	NerlaSetStatus(instance, NerlaConnectedStatus(access.room_name), kNerlaStatusJoined);
	NERLA_LOG(LOG_INFO, "joined room '%s'", NerlaLoggedText(access.room_name).c_str());
	NerlaSetWatchSources(instance, access.watch_sources);
	BindAtConnect(instance, chosen);
	return ended;
}

// A new room with the instance's delegate, joined with the access's
// address and token. The join runs without the lock: it can take seconds,
// and the host's threads must never wait for it. Events the room raises
// before it is attached are dropped by the handlers; attaching rebuilds from
// the room's state.
bool JoinRoom(nerla_livekit *instance, const NerlaWatchAccess &access, NerlaRejoinStarter start_rejoin,
	      NerlaRoomHandover &joined)
{
	joined.room = std::make_unique<livekit::Room>();
	joined.delegate = std::make_unique<NerlaRoomDelegate>(instance, start_rejoin);
	joined.room->setDelegate(joined.delegate.get());
	livekit::RoomOptions options;
	// Only what the source shows is subscribed (the binding asks): the
	// engine decodes every subscribed track, shown or not, and the server
	// shares the downlink among them.
	options.auto_subscribe = false;
	return joined.room->connect(access.ws_url, access.token, options);
}

} // namespace

bool NerlaRunWanted(const nerla_livekit *instance, uint64_t run)
{
	return instance->connect_run == run && !instance->destroying.load();
}

void NerlaSetWatchSources(nerla_livekit *instance, const std::vector<NerlaWatchSource> &offered)
{
	std::vector<SourceEntry> entries;
	entries.reserve(offered.size());
	for (const NerlaWatchSource &source : offered)
		entries.push_back(SourceEntry{source.identity, source.name, source.online});
	instance->watch_sources = std::move(entries);
	NerlaRebuildSources(instance);
}

NerlaJoinOutcome NerlaJoinAndAttach(nerla_livekit *instance, uint64_t run, const NerlaWatchAccess &access,
				    const std::string *chosen, NerlaRejoinStarter start_rejoin,
				    const std::function<void(NerlaJoinOutcome outcome, bool joined)> &settle)
{
	NerlaRoomHandover joined;
	const bool ok = JoinRoom(instance, access, start_rejoin, joined);

	// Rooms to destroy once the lock is released (a failed attempt's, one no
	// longer wanted, or one the server ended earlier).
	NerlaRoomHandover discarded;
	NerlaJoinOutcome outcome;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (!NerlaRunWanted(instance, run)) {
			outcome = NerlaJoinOutcome::Unwanted;
			discarded = std::move(joined);
		} else if (!ok) {
			outcome = NerlaJoinOutcome::Failed;
			discarded = std::move(joined);
		} else {
			outcome = NerlaJoinOutcome::Attached;
			const std::string choice = chosen ? *chosen : instance->chosen_identity;
			discarded = Attach(instance, joined, access, choice);
		}
		settle(outcome, ok);
	}
	// Joined, but for a source that is going or no longer connecting.
	if (outcome == NerlaJoinOutcome::Unwanted && ok)
		NerlaLeaveRoom(discarded);
	return outcome;
}
