// The rejoin run: a room that ended without the user asking is joined again
// by itself, try after try, until it is joined, the service refuses, or the
// run is no longer wanted.
#pragma once

#include "nerla-instance.h"

#include <chrono>
#include <cstdint>

// Rejoins a room that ended without the user asking: a fresh access request
// and join each try, after 1, 2, 4, 8 and then every 10 units of the rejoin
// clock, until it is joined, the service refuses, or run is no longer the
// instance's. With await_resume it first gives the engine's own resume of
// the attached room 10 units, and does nothing when that succeeds.
void NerlaRejoinWorker(nerla_livekit *instance, uint64_t run, bool await_resume, uint64_t episode);

// Starts NerlaRejoinWorker in the background. Caller holds the lock; false (and
// a log line) when no thread could be started.
bool NerlaStartRejoin(nerla_livekit *instance, uint64_t run, bool await_resume);

// The rejoin clock's unit: a second, shorter in tests.
void NerlaSetRejoinUnit(std::chrono::milliseconds unit);
std::chrono::milliseconds NerlaRejoinUnit();
