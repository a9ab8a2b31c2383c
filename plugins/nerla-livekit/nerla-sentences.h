// The sentences users see for what the access client and the room report,
// in the user's language: made here, at the edge, from the module's locale.
#pragma once

#include "nerla-api.h"

#include <string>

// Empty for no fault.
std::string NerlaFaultSentence(const NerlaFault &fault);

// The locale's sentence for a service's error code, else the fallback.
std::string NerlaSaidPlainly(const std::string &code, const std::string &fallback);

// The whole "Connected" status for a room name, which may be empty.
std::string NerlaConnectedStatus(const std::string &room_name);

// "Reconnecting…" with the try's number.
std::string NerlaReconnectingStatus(unsigned attempt);

// Why a join failed: the room could not be joined, or LiveKit's engine has
// failed for the rest of the process.
std::string NerlaRoomFailedSentence();
