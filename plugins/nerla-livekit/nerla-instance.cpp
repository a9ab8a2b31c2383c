#include "nerla-instance.h"
#include "nerla-text.h"

void NerlaSetStatus(nerla_livekit *instance, const std::string &text, int32_t kind)
{
	instance->status_text = NerlaShownText(text);
	instance->status_kind = kind;
}

void NerlaClearBinding(nerla_livekit *instance)
{
	NerlaClearBindingKeeping(instance, {}, {});
}

void NerlaClearBindingKeeping(nerla_livekit *instance, const std::string &video_sid, const std::string &audio_sid)
{
	if (!instance->room || instance->bound_identity.empty())
		return;
	if (!instance->bound_video_track.empty())
		instance->room->clearOnVideoFrameCallback(instance->bound_identity, instance->bound_video_track);
	if (!instance->bound_audio_track.empty())
		instance->room->clearOnAudioFrameCallback(instance->bound_identity, instance->bound_audio_track);
	// Nothing is received for what is no longer shown. Disabled at the
	// server rather than unsubscribed: LiveKit's engine never subscribes
	// again to a publication once it was unsubscribed from it, and the
	// guest shown again would then stay blank.
	if (auto participant = instance->room->remoteParticipant(instance->bound_identity).lock()) {
		for (const std::string *sid : {&instance->bound_video_track, &instance->bound_audio_track}) {
			if (sid->empty() || *sid == video_sid || *sid == audio_sid)
				continue;
			if (auto publication = participant->trackPublication(*sid))
				publication->setEnabled(false);
		}
	}
	// A paused video the new binding keeps stays paused until it decides.
	if (video_sid.empty() || video_sid != instance->bound_video_track)
		instance->video_paused = false;
	instance->bound_identity.clear();
	instance->bound_video_track.clear();
	instance->bound_audio_track.clear();
	instance->bound_video_name.clear();
	instance->bound_audio_name.clear();
	std::lock_guard<std::mutex> gate(instance->gate.mutex);
	instance->gate.watch = false;
	instance->gate.vanished = false;
	obs_source_output_video(instance->source, nullptr);
}
