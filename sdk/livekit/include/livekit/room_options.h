// How a room is joined: the options of Room::connect.
#pragma once

#include <livekit/enums.h>

#include <optional>
#include <string>
#include <vector>

namespace livekit {

struct IceServer {
	std::string url;
	std::string username;
	std::string credential;
};

struct RtcConfig {
	std::vector<IceServer> ice_servers;
};

struct E2EEOptions {
	EncryptionType encryption_type = EncryptionType::Gcm;
	std::string shared_key;
};

struct RoomOptions {
	bool auto_subscribe = true;
	bool dynacast = false;
	std::optional<E2EEOptions> encryption;
	std::optional<RtcConfig> rtc_config;
};

} // namespace livekit
