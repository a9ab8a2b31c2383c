#include "nerla-workers.h"
#include "nerla-api.h"
#include "nerla-handover.h"
#include "nerla-join.h"
#include "nerla-log.h"
#include "nerla-panel-state.h"
#include "nerla-rejoin.h"
#include "nerla-sentences.h"
#include "nerla-text.h"

#include <utility>

namespace {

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
			if (NerlaRunWanted(instance, run)) {
				instance->connecting = false;
				NerlaSetStatus(instance, sentence, kNerlaStatusError);
				NERLA_LOG(LOG_ERROR, "%s", NerlaLoggedText(sentence).c_str());
			}
		}
		NerlaRefreshPanel(instance);
		return;
	}

	NerlaJoinAndAttach(
		instance, run, access, &chosen, NerlaStartRejoin, [&](NerlaJoinOutcome outcome, bool joined) {
			if (outcome == NerlaJoinOutcome::Unwanted && joined) {
				// Joined, but for a source that is going or no
				// longer connecting.
				NERLA_LOG(LOG_INFO, "joined room '%s'", NerlaLoggedText(access.room_name).c_str());
			} else if (outcome == NerlaJoinOutcome::Failed) {
				NerlaSetStatus(instance, NerlaRoomFailedSentence(), kNerlaStatusError);
				NERLA_LOG(LOG_ERROR, "room connect failed");
			} else if (outcome == NerlaJoinOutcome::Attached) {
				RememberFields(instance, std::move(link), std::move(password), std::move(name));
			}
		});

	// Last: once the flag is clear, a click may join this thread at once.
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (NerlaRunWanted(instance, run))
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
			NerlaSetWatchSources(instance, access.watch_sources);
			NERLA_LOG(LOG_INFO, "%zu source(s) after refresh", instance->sources.size());
			// Puts back the joined status over an earlier refresh's failure;
			// the room's name stays the one joined.
			if (instance->connected.load() && !instance->connecting && !instance->disconnecting)
				NerlaSetStatus(instance, NerlaConnectedStatus(instance->room_name), kNerlaStatusJoined);
		}
	}
	NerlaRefreshPanel(instance);
}
