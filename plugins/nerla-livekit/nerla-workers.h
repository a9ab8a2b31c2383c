// The room workers: threads that ask the service for access, join or leave
// the room and refresh the source list, so that OBS's own threads never wait
// for the network or a room.
#pragma once

#include "nerla-instance.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// chosen: the "source_identity" setting at the click; when it is empty the
// run chooses the first online source itself. run: connect_run as the click
// left it. cancel: abandons the access request when set.
void NerlaConnectWorker(nerla_livekit *instance, std::string link, std::string password, std::string name,
			std::string chosen, uint64_t run, const std::atomic<bool> *cancel = nullptr);
void NerlaDisconnectWorker(nerla_livekit *instance, NerlaRoomHandover handover);
void NerlaRefreshWorker(nerla_livekit *instance, std::string link, std::string password, std::string name);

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
