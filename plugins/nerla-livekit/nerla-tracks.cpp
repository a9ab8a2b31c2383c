#include "nerla-tracks.h"

namespace {

using livekit::TrackKind;
using livekit::TrackSource;

// Lower is better; -1 never. The camera choice takes the camera, else the
// first video as before sources were told apart; the screen share only a
// screen share. Audio: the screen share's own sound, else the microphone.
int VideoRank(TrackSource source, bool screen_share)
{
	if (screen_share)
		return source == TrackSource::SOURCE_SCREENSHARE ? 0 : -1;
	return source == TrackSource::SOURCE_CAMERA ? 0 : 1;
}

int AudioRank(TrackSource source, bool screen_share)
{
	switch (source) {
	case TrackSource::SOURCE_SCREENSHARE_AUDIO:
		return screen_share ? 0 : 3;
	case TrackSource::SOURCE_MICROPHONE:
		return 1;
	default:
		return 2;
	}
}

} // namespace

NerlaChosenTracks NerlaTracksFor(const livekit::RemoteParticipant &participant, bool screen_share)
{
	NerlaChosenTracks tracks;
	int video_rank = -1, audio_rank = -1;
	for (const auto &item : participant.trackPublications()) {
		const std::shared_ptr<livekit::RemoteTrackPublication> &publication = item.second;
		if (!publication)
			continue;
		const TrackSource source = publication->source();
		if (publication->kind() == TrackKind::KIND_VIDEO) {
			const int rank = VideoRank(source, screen_share);
			if (rank < 0 || (video_rank >= 0 && rank >= video_rank))
				continue;
			video_rank = rank;
			tracks.video = publication->sid();
			tracks.video_name = publication->name();
			tracks.video_source = source;
			tracks.video_muted = publication->muted();
		} else if (publication->kind() == TrackKind::KIND_AUDIO) {
			const int rank = AudioRank(source, screen_share);
			if (audio_rank >= 0 && rank >= audio_rank)
				continue;
			audio_rank = rank;
			tracks.audio = publication->sid();
			tracks.audio_name = publication->name();
			tracks.audio_muted = publication->muted();
		}
	}
	return tracks;
}
