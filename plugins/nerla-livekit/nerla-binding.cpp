#include "nerla-binding.h"
#include "nerla-background.h"
#include "nerla-gate.h"
#include "nerla-log.h"
#include "nerla-media.h"
#include "nerla-tracks.h"
#include "nerla-text.h"

#include <cstring>

namespace {

using livekit::TrackSource;

// Up to three decoded frames wait for the frame thread; more would only add
// delay to a live picture.
constexpr std::size_t kVideoQueueFrames = 3;

// Sets the bound tracks' frame callbacks and asks for their media. Caller
// holds the lock, with the binding recorded.
void OpenTracks(nerla_livekit *instance, livekit::RemoteParticipant &participant)
{
	const std::string &identity = instance->bound_identity;
	if (!instance->bound_video_track.empty()) {
		livekit::VideoStream::Options options;
		options.capacity = kVideoQueueFrames;
		options.format = livekit::VideoBufferType::RGBA;
		instance->room->setOnVideoFrameCallback(
			identity, instance->bound_video_track,
			[instance](const livekit::VideoFrame &frame, int64_t timestamp_us) {
				NerlaForwardVideoFrame(instance, frame, timestamp_us);
			},
			options);
	}
	if (!instance->bound_audio_track.empty()) {
		instance->room->setOnAudioFrameCallback(
			identity, instance->bound_audio_track,
			[instance](const livekit::AudioFrame &frame) { NerlaForwardAudioFrame(instance, frame); },
			livekit::AudioStream::Options());
	}
	// Requested after the callbacks are set, so that the first frames of
	// the subscription are not missed. The video at its best layer: the
	// source shows one guest, often full screen.
	for (const std::string *sid : {&instance->bound_video_track, &instance->bound_audio_track}) {
		if (sid->empty())
			continue;
		if (auto publication = participant.trackPublication(*sid)) {
			const bool video = sid == &instance->bound_video_track;
			publication->setSubscribed(true);
			// Shown before and disabled since; a paused video the binding
			// kept stays as the pause left it.
			if (!(video && instance->video_paused))
				publication->setEnabled(true);
			if (video)
				publication->setVideoQuality(livekit::VideoQuality::High);
		}
	}
}

} // namespace

void NerlaUpdate(void *data, obs_data_t *settings)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	{
		std::lock_guard<std::mutex> lock(instance->choice_mutex);
		instance->pending_choice = obs_data_get_string(settings, "source_identity");
		instance->pending_screen_share =
			strcmp(obs_data_get_string(settings, "video_source"), "screen_share") == 0;
		instance->pending_pause = obs_data_get_bool(settings, "pause_when_hidden");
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
	bool pause = false;
	{
		std::lock_guard<std::mutex> choice(instance->choice_mutex);
		instance->binder_queued = false;
		if (!instance->choice_pending)
			return;
		instance->choice_pending = false;
		identity = std::move(instance->pending_choice);
		instance->chosen_screen_share = instance->pending_screen_share;
		pause = instance->pending_pause;
	}
	// Read also while not connected, for the panel's list; bound only while
	// connected.
	instance->chosen_identity = identity;
	if (pause != instance->pause_when_hidden) {
		instance->pause_when_hidden = pause;
		// A request to the server: not from OBS's graphics thread.
		NerlaPostTask(instance, [instance] {
			std::lock_guard<std::mutex> task_lock(instance->mutex);
			NerlaApplyPause(instance);
		});
	}
	if (!instance->connected.load())
		return;
	if (instance->bound_identity == identity) {
		// The same participant, perhaps another picture.
		NerlaFollowChoice(instance, false);
		return;
	}
	NerlaBindSource(instance, identity);
}

void NerlaApplyPause(nerla_livekit *instance)
{
	// Without the thread that hears of show and hide, a paused picture
	// would never resume: then nothing is paused.
	const bool pause = instance->pause_when_hidden && !instance->showing.load() && NerlaTasksRun(instance);
	if (!instance->room || instance->bound_video_track.empty() || pause == instance->video_paused)
		return;
	std::shared_ptr<livekit::RemoteParticipant> participant =
		instance->room->remoteParticipant(instance->bound_identity).lock();
	std::shared_ptr<livekit::RemoteTrackPublication> publication =
		participant ? participant->trackPublication(instance->bound_video_track) : nullptr;
	if (!publication)
		return;
	publication->setEnabled(!pause);
	instance->video_paused = pause;
	const std::string who = NerlaLoggedText(instance->bound_identity);
	if (pause)
		NERLA_LOG(LOG_INFO, "picture of '%s' paused: the source is not shown", who.c_str());
	else
		NERLA_LOG(LOG_INFO, "picture of '%s' resumed", who.c_str());
}

void NerlaFollowChoice(nerla_livekit *instance, bool may_unbind)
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
			NerlaClearBinding(instance);
			NERLA_LOG(LOG_INFO, "'%s' left the room, nothing shown", NerlaLoggedText(chosen).c_str());
		}
		return;
	}
	const NerlaChosenTracks tracks = NerlaTracksFor(*participant, instance->chosen_screen_share);
	if (instance->bound_identity == chosen && instance->bound_video_track == tracks.video &&
	    instance->bound_audio_track == tracks.audio)
		return;
	NerlaBindSource(instance, chosen);
}

void NerlaBindSource(nerla_livekit *instance, const std::string &identity_ref)
{
	// A copy: the caller's text may be one of the fields cleared below.
	const std::string identity = identity_ref;
	std::shared_ptr<livekit::RemoteParticipant> participant;
	if (instance->room && !identity.empty())
		participant = instance->room->remoteParticipant(identity).lock();
	NerlaChosenTracks tracks;
	if (participant)
		tracks = NerlaTracksFor(*participant, instance->chosen_screen_share);
	// What the new binding shows again stays subscribed: no gap in it.
	if (participant && identity == instance->bound_identity)
		NerlaClearBindingKeeping(instance, tracks.video, tracks.audio);
	else
		NerlaClearBinding(instance);
	if (!instance->room || identity.empty())
		return;
	if (!participant) {
		NERLA_LOG(LOG_WARNING, "'%s' is not in the room yet, nothing bound", NerlaLoggedText(identity).c_str());
		return;
	}

	instance->bound_video_track = std::move(tracks.video);
	instance->bound_audio_track = std::move(tracks.audio);
	instance->bound_video_name = std::move(tracks.video_name);
	instance->bound_audio_name = std::move(tracks.audio_name);
	instance->bound_identity = identity;
	instance->audio_layout_warned.store(false);
	instance->video_size_warned.store(false);
	const bool watch =
		!instance->bound_video_track.empty() && tracks.video_source != TrackSource::SOURCE_SCREENSHARE;
	NerlaGateBind(instance, identity, watch, tracks.video_muted, tracks.audio_muted);

	OpenTracks(instance, *participant);
	NerlaApplyPause(instance);
	NERLA_LOG(LOG_INFO, "bound '%s' (video '%s', audio '%s')", NerlaLoggedText(identity).c_str(),
		  NerlaLoggedText(instance->bound_video_name).c_str(),
		  NerlaLoggedText(instance->bound_audio_name).c_str());
	if (instance->chosen_screen_share && instance->bound_video_track.empty())
		NERLA_LOG(LOG_INFO, "'%s' shares no screen, no picture until they do",
			  NerlaLoggedText(identity).c_str());
	else if (tracks.video_muted)
		NERLA_LOG(LOG_INFO, "'%s' turned their camera off", NerlaLoggedText(identity).c_str());
}
