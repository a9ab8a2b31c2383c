// Frame callbacks take the publication's sid; tests know a track by its name.
#pragma once

#include <livekit/livekit.h>

#include <string>

inline std::string SidOf(const livekit::Room &room, const std::string &identity, const std::string &name)
{
	auto participant = room.remoteParticipant(identity).lock();
	if (participant)
		for (const auto &entry : participant->trackPublications())
			if (entry.second && entry.second->name() == name)
				return entry.first;
	return {};
}
