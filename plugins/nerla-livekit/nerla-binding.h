// Binding: which participant's tracks feed the source. The choice is the
// "source_identity" setting; the binding follows it while connected.
#pragma once

#include "nerla-instance.h"

#include <string>

// The source type's update callback, on OBS's graphics thread: it records
// the choice and hands the binding to a thread of the module's own, since a
// binding calls into the room and waits for the instance's lock. It takes
// only the choice's lock.
void NerlaUpdate(void *data, obs_data_t *settings);

// Takes the recorded choice and binds it while connected; what the thread
// NerlaUpdate starts runs. Called without the lock.
void NerlaApplyChoice(nerla_livekit *instance);

// Binds a participant's first video and audio tracks, or nothing when they
// are not in the room. Caller holds the lock.
void NerlaBindSource(nerla_livekit *instance, const std::string &identity);

// Disables the bound video at the server while "pause_when_hidden" is set
// and OBS shows the source nowhere, and enables it again when shown. Caller
// holds the lock; the request waits for no answer, but OBS's own threads
// leave it to the watchdog thread (NerlaPostTask).
void NerlaApplyPause(nerla_livekit *instance);

// Binds the chosen participant when they are in the room and their tracks
// differ from the binding; with may_unbind, clears the binding when they have
// left. Caller holds the lock.
void NerlaFollowChoice(nerla_livekit *instance, bool may_unbind);
