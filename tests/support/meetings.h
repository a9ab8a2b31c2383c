// A room of the stand-in server and the access service's meeting that
// leads to it, as the tests that join rooms make them.
#pragma once

#include "nerla-api.h"

#include <dev-service.h>
#include <livekit/testing/local_server.h>

#include <string>
#include <vector>

// A room of the stand-in server at url, named name, that admits token.
livekit::testing::RoomConfig RoomConfigFor(const std::string &url, const std::string &token, const std::string &name);
// A meeting of the access service that hands out the room's address and
// first token and lists offered.
nerla_dev::Meeting RoomMeeting(const std::string &code, const livekit::testing::RoomConfig &room,
			       const std::vector<NerlaWatchSource> &offered);
