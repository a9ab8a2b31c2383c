// The gate that decides whether the bound participant's frames reach OBS:
// blanked at once for a muted, lost or stalled picture. And the watchdog, a
// thread per source that finds the stalls and runs the requests OBS's
// threads must not wait for.
#pragma once

#include "nerla-instance.h"

#include <cstdint>
#include <functional>
#include <string>

// A camera that has sent no frame for this long while unmuted is blanked.
// Screen shares are not watched: a still screen may send frames rarely.
constexpr uint64_t kNerlaStallNs = 3000000000ULL;

// A new binding's gate; `who` is the participant's identity. Caller holds
// the instance's lock.
void NerlaGateBind(nerla_livekit *instance, const std::string &who, bool watch, bool video_muted, bool audio_muted);
// The bound video or audio muted or unmuted: muted video blanks at once,
// and no frame queued before the mute is shown after it.
void NerlaGateMuted(nerla_livekit *instance, bool video, bool muted);
// The room has ended: blank, and no watch any more.
void NerlaGateEnded(nerla_livekit *instance);
// The bound participant's connection is lost: blank until frames return.
void NerlaGateLost(nerla_livekit *instance);
// Blanks a watched camera that has stalled, as of `now_ns`; true when it did.
bool NerlaGateCheckStall(nerla_livekit *instance, uint64_t now_ns);

// Runs `task` on the instance's watchdog thread, for work OBS's threads must
// not wait for; dropped once the thread has stopped (or never started).
void NerlaPostTask(nerla_livekit *instance, std::function<void()> task);

// Whether tasks posted now will run.
bool NerlaTasksRun(nerla_livekit *instance);

// The instance's watchdog thread; false (and a log line) when the system
// refuses a thread, and the source then works without it.
bool NerlaStartWatchdog(nerla_livekit *instance);
// Never waits for anything but the watchdog's own short round.
void NerlaStopWatchdog(nerla_livekit *instance);
