#include "nerla-binding.h"
#include "nerla-background.h"
#include "nerla-log.h"
#include "nerla-media.h"
#include "nerla-text.h"

namespace {

// The first video and the first audio publication of a participant, in the
// order of their collection.
struct FirstTracks {
	std::string video;
	std::string audio;
};

FirstTracks FirstTracksOf(const livekit::RemoteParticipant &participant)
{
	FirstTracks tracks;
	for (const auto &item : participant.trackPublications()) {
		const std::shared_ptr<livekit::RemoteTrackPublication> &publication = item.second;
		if (!publication)
			continue;
		if (publication->kind() == livekit::TrackKind::KIND_AUDIO && tracks.audio.empty())
			tracks.audio = publication->name();
		else if (publication->kind() == livekit::TrackKind::KIND_VIDEO && tracks.video.empty())
			tracks.video = publication->name();
	}
	return tracks;
}

// Up to three decoded frames wait for the frame thread; more would only add
// delay to a live picture.
constexpr std::size_t kVideoQueueFrames = 3;

} // namespace

void NerlaUpdate(void *data, obs_data_t *settings)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	{
		std::lock_guard<std::mutex> lock(instance->choice_mutex);
		instance->pending_choice = obs_data_get_string(settings, "source_identity");
		instance->choice_pending = true;
		// A binder already on its way takes this choice too.
		if (instance->binder_queued)
			return;
		instance->binder_queued = true;
	}
	std::shared_ptr<nerla_livekit> keep = instance->weak_from_this().lock();
	if (keep && NerlaRunInBackground("a binding", [keep] { NerlaApplyChoice(keep.get()); }))
		return;
	// No thread to be had: bound here, as a last resort.
	NerlaApplyChoice(instance);
}

void NerlaApplyChoice(nerla_livekit *instance)
{
	std::lock_guard<std::mutex> lock(instance->mutex);
	std::string identity;
	{
		std::lock_guard<std::mutex> choice(instance->choice_mutex);
		instance->binder_queued = false;
		if (!instance->choice_pending)
			return;
		instance->choice_pending = false;
		identity = std::move(instance->pending_choice);
	}
	// Read also while not connected, for the panel's list; bound only while
	// connected.
	instance->chosen_identity = identity;
	if (!instance->connected.load())
		return;
	if (instance->bound_identity == identity)
		return;
	BindSource(instance, identity);
}

void FollowChoice(nerla_livekit *instance, bool may_unbind)
{
	// A room the server ended keeps its binding until the next Connect.
	const std::string &chosen = instance->chosen_identity;
	if (!instance->room || !instance->connected.load() || chosen.empty())
		return;
	std::shared_ptr<livekit::RemoteParticipant> participant = instance->room->remoteParticipant(chosen).lock();
	if (!participant) {
		if (may_unbind && instance->bound_identity == chosen) {
			// No frozen picture of a guest who has gone; the choice stays, so
			// they are shown again when they come back.
			ClearBinding(instance);
			NERLA_LOG(LOG_INFO, "'%s' left the room, nothing shown", NerlaLoggedText(chosen).c_str());
		}
		return;
	}
	const FirstTracks tracks = FirstTracksOf(*participant);
	if (instance->bound_identity == chosen && instance->bound_video_track == tracks.video &&
	    instance->bound_audio_track == tracks.audio)
		return;
	BindSource(instance, chosen);
}

void BindSource(nerla_livekit *instance, const std::string &identity_ref)
{
	// A copy: the caller's text may be one of the fields cleared below.
	const std::string identity = identity_ref;
	ClearBinding(instance);
	if (!instance->room || identity.empty())
		return;

	std::shared_ptr<livekit::RemoteParticipant> participant = instance->room->remoteParticipant(identity).lock();
	if (!participant) {
		NERLA_LOG(LOG_WARNING, "'%s' is not in the room yet, nothing bound", NerlaLoggedText(identity).c_str());
		return;
	}

	FirstTracks tracks = FirstTracksOf(*participant);
	instance->bound_video_track = std::move(tracks.video);
	instance->bound_audio_track = std::move(tracks.audio);
	instance->bound_identity = identity;
	instance->audio_layout_warned.store(false);
	instance->video_size_warned.store(false);

	if (!instance->bound_video_track.empty()) {
		livekit::VideoStream::Options options;
		options.capacity = kVideoQueueFrames;
		options.format = livekit::VideoBufferType::RGBA;
		instance->room->setOnVideoFrameCallback(
			identity, instance->bound_video_track,
			[instance](const livekit::VideoFrame &frame, int64_t timestamp_us) {
				ForwardVideoFrame(instance, frame, timestamp_us);
			},
			options);
	}
	if (!instance->bound_audio_track.empty()) {
		instance->room->setOnAudioFrameCallback(
			identity, instance->bound_audio_track,
			[instance](const livekit::AudioFrame &frame) { ForwardAudioFrame(instance, frame); },
			livekit::AudioStream::Options());
	}
	NERLA_LOG(LOG_INFO, "bound '%s' (video '%s', audio '%s')", NerlaLoggedText(identity).c_str(),
		  NerlaLoggedText(instance->bound_video_track).c_str(),
		  NerlaLoggedText(instance->bound_audio_track).c_str());
}
