// Which of a participant's publications a binding shows: the camera or the
// screen share, and the sound that goes with it.
#pragma once

#include "nerla-instance.h"

#include <string>

// The publications a binding shows, by sid, with their names for the log.
struct NerlaChosenTracks {
	std::string video;
	std::string video_name;
	livekit::TrackSource video_source = livekit::TrackSource::SOURCE_UNKNOWN;
	bool video_muted = false;
	std::string audio;
	std::string audio_name;
	bool audio_muted = false;
};

// The publications of `participant` that the binding shows, for the camera
// or (screen_share) the screen share. Of equal ranks the first in the order
// of the collection.
NerlaChosenTracks NerlaTracksFor(const livekit::RemoteParticipant &participant, bool screen_share);
