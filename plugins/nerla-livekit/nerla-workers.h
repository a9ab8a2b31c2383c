// The room workers: threads that ask the service for access, join or leave
// the room and refresh the source list, so that OBS's own threads never wait
// for the network or a room.
#pragma once

#include "nerla-handover.h"
#include "nerla-instance.h"

#include <atomic>
#include <cstdint>
#include <string>

// chosen: the "source_identity" setting at the click; when it is empty the
// run chooses the first online source itself. run: connect_run as the click
// left it. cancel: abandons the access request when set.
void NerlaConnectWorker(nerla_livekit *instance, std::string link, std::string password, std::string name,
			std::string chosen, uint64_t run, const std::atomic<bool> *cancel = nullptr);
void NerlaDisconnectWorker(nerla_livekit *instance, NerlaRoomHandover handover);
void NerlaRefreshWorker(nerla_livekit *instance, std::string link, std::string password, std::string name);
