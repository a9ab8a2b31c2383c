// The join of a connect run or a rejoin try: the room joined with an access
// the service granted, and attached to the record when the run is still
// wanted, with the list and the binding that go with it.
#pragma once

#include "nerla-api.h"
#include "nerla-instance.h"
#include "nerla-room-events.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Still the newest run, with no Disconnect, Destroy or later Connect since it
// began. Caller holds the lock.
bool NerlaRunWanted(const nerla_livekit *instance, uint64_t run);

// The service's sources as the list's rows, and the list rebuilt with them.
// Caller holds the lock.
void NerlaSetWatchSources(nerla_livekit *instance, const std::vector<NerlaWatchSource> &offered);

// What became of a join.
enum class NerlaJoinOutcome {
	Attached, // joined and attached: the record shows the room
	Failed,   // not joined, while the run was still wanted
	Unwanted, // the run ended meanwhile; a room it joined has been left
};

// Joins the room of `access` and attaches it while `run` is still wanted,
// binding `chosen` (null: the record's choice as it is then). `settle` runs
// under the lock that decides the outcome, with whether the room was
// joined, for what the caller records with it. A room not attached, and one
// the server ended earlier, are left and destroyed here after the unlock.
// Called without the lock.
NerlaJoinOutcome NerlaJoinAndAttach(nerla_livekit *instance, uint64_t run, const NerlaWatchAccess &access,
				    const std::string *chosen, NerlaRejoinStarter start_rejoin,
				    const std::function<void(NerlaJoinOutcome outcome, bool joined)> &settle);
