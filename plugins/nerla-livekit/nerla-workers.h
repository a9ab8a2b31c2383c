// The room workers: threads that ask the service for access, join or leave
// the room and refresh the source list, so that OBS's own threads never wait
// for the network or a room.
#pragma once

#include "nerla-instance.h"

#include <cstdint>
#include <string>

// chosen: the "source_identity" setting at the click; when it is empty the
// run chooses the first online source itself. run: connect_run as the click
// left it.
void ConnectWorker(nerla_livekit *instance, std::string link, std::string password, std::string name,
		   std::string chosen, uint64_t run);
void DisconnectWorker(nerla_livekit *instance, NerlaRoomHandover handover);
void RefreshWorker(nerla_livekit *instance, std::string link, std::string password, std::string name);
