/*
 * Builds matching fixtures: a room configuration, then a meeting that copies that room's address,
 * name and first token, so the room has to be made first.
 */
#include "meetings.h"

livekit::testing::RoomConfig RoomConfigFor(const std::string &url, const std::string &token, const std::string &name)
{
	livekit::testing::RoomConfig config;
	config.url = url;
	config.tokens = {token};
	config.name = name;
	return config;
}

nerla_dev::Meeting RoomMeeting(const std::string &code, const livekit::testing::RoomConfig &room,
			       const std::vector<NerlaWatchSource> &offered)
{
	nerla_dev::Meeting meeting;
	meeting.code = code;
	// front() needs at least one token; RoomConfigFor puts in exactly one.
	meeting.token = room.tokens.front();
	meeting.ws_url = room.url;
	meeting.has_room = true;
	meeting.room_name = room.name;
	meeting.has_sources = true;
	std::string json = "[";
	for (size_t i = 0; i < offered.size(); i++) {
		// A comma goes before each entry but the first, so an empty list gives [].
		json += i ? "," : "";
		json += "{\"identity\":\"" + offered[i].identity + "\",\"name\":\"" + offered[i].name +
			"\",\"isOnline\":" + (offered[i].online ? "true" : "false") + "}";
	}
	meeting.sources_json = json + "]";
	return meeting;
}
