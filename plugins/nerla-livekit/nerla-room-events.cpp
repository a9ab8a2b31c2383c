#include "nerla-room-events.h"
#include "nerla-binding.h"
#include "nerla-gate.h"
#include "nerla-log.h"
#include "nerla-panel-state.h"
#include "nerla-sentences.h"
#include "nerla-text.h"

#include <algorithm>

namespace {

bool PublishesVideo(const livekit::RemoteParticipant &participant)
{
	const auto &publications = participant.trackPublications();
	return std::any_of(publications.begin(), publications.end(), [](const auto &item) {
		return item.second && item.second->kind() == livekit::TrackKind::KIND_VIDEO;
	});
}

// A handler of a room that is not, or no longer, the instance's room leaves
// the instance alone: it may have waited for the lock while its room was
// detached or replaced, or run before a joining room was attached.
void RebuildAndRefresh(nerla_livekit *instance, livekit::Room &room)
{
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (&room != instance->room.get())
			return;
		NerlaRebuildSources(instance);
		NerlaFollowChoice(instance, true);
	}
	NerlaRefreshPanel(instance);
}

// The server ended this viewer's part on purpose, or the user did: no
// rejoin then.
bool EndedOnPurpose(livekit::DisconnectReason reason)
{
	switch (reason) {
	case livekit::DisconnectReason::ClientInitiated:
	case livekit::DisconnectReason::DuplicateIdentity:
	case livekit::DisconnectReason::ParticipantRemoved:
	case livekit::DisconnectReason::RoomDeleted:
		return true;
	default:
		return false;
	}
}

// What the user turned off or on, for the log.
const char *TrackWord(livekit::TrackSource source, bool video)
{
	switch (source) {
	case livekit::TrackSource::SOURCE_SCREENSHARE:
		return "screen share";
	case livekit::TrackSource::SOURCE_SCREENSHARE_AUDIO:
		return "screen share's sound";
	default:
		return video ? "camera" : "microphone";
	}
}

// A mute of the bound video or audio: blanked or silenced at once, back by
// itself on unmute. Other participants' mutes change nothing.
void FollowMute(nerla_livekit *instance, livekit::Room &room, const livekit::TrackMuteEvent &event, bool muted)
{
	if (!event.participant || !event.publication)
		return;
	std::lock_guard<std::mutex> lock(instance->mutex);
	if (&room != instance->room.get() || instance->bound_identity.empty() ||
	    event.participant->identity() != instance->bound_identity)
		return;
	const std::string sid = event.publication->sid();
	const bool video = sid == instance->bound_video_track;
	if (!video && sid != instance->bound_audio_track)
		return;
	NerlaGateMuted(instance, video, muted);
	NERLA_LOG(LOG_INFO, "'%s' turned their %s %s", NerlaLoggedText(instance->bound_identity).c_str(),
		  TrackWord(event.publication->source(), video), muted ? "off" : "on");
}

} // namespace

void NerlaRebuildSources(nerla_livekit *instance)
{
	if (!instance->room)
		return;

	std::vector<SourceEntry> rows = instance->watch_sources;
	for (const std::weak_ptr<livekit::RemoteParticipant> &weak : instance->room->remoteParticipants()) {
		std::shared_ptr<livekit::RemoteParticipant> participant = weak.lock();
		if (!participant)
			continue;
		const std::string identity = participant->identity();
		auto row = std::find_if(rows.begin(), rows.end(),
					[&](const SourceEntry &entry) { return entry.identity == identity; });
		if (row != rows.end()) {
			row->online = true;
			continue;
		}
		if (!PublishesVideo(*participant))
			continue;
		std::string name = participant->name();
		rows.push_back(SourceEntry{identity, name.empty() ? identity : std::move(name), true});
	}
	instance->sources = std::move(rows);
}

void NerlaRoomDelegate::onParticipantConnected(livekit::Room &room, const livekit::ParticipantConnectedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onParticipantDisconnected(livekit::Room &room, const livekit::ParticipantDisconnectedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onTrackPublished(livekit::Room &room, const livekit::TrackPublishedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onTrackUnpublished(livekit::Room &room, const livekit::TrackUnpublishedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onTrackMuted(livekit::Room &room, const livekit::TrackMutedEvent &event)
{
	FollowMute(instance, room, event, true);
}

void NerlaRoomDelegate::onTrackUnmuted(livekit::Room &room, const livekit::TrackUnmutedEvent &event)
{
	FollowMute(instance, room, event, false);
}

void NerlaRoomDelegate::onConnectionQualityChanged(livekit::Room &room,
						   const livekit::ConnectionQualityChangedEvent &event)
{
	if (event.quality != livekit::ConnectionQuality::Lost || !event.participant)
		return;
	std::lock_guard<std::mutex> lock(instance->mutex);
	if (&room == instance->room.get() && !instance->bound_video_track.empty() &&
	    event.participant->identity() == instance->bound_identity)
		NerlaGateLost(instance);
}

void NerlaRoomDelegate::onRoomMetadataChanged(livekit::Room &room, const livekit::RoomMetadataChangedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onTrackSubscribed(livekit::Room &room, const livekit::TrackSubscribedEvent &event)
{
	const std::string track = event.publication ? event.publication->name() : "?";
	const std::string identity = event.participant ? event.participant->identity() : "?";
	NERLA_LOG(LOG_INFO, "subscribed to '%s' of '%s'", NerlaLoggedText(track).c_str(),
		  NerlaLoggedText(identity).c_str());
	std::lock_guard<std::mutex> lock(instance->mutex);
	// Binds only: a subscription still queued when the room's participants
	// are gone (an ended room) says nothing about anyone leaving.
	if (&room == instance->room.get())
		NerlaFollowChoice(instance, false);
}

void NerlaRoomDelegate::onTrackSubscriptionFailed(livekit::Room &, const livekit::TrackSubscriptionFailedEvent &event)
{
	const std::string identity = event.participant ? event.participant->identity() : "?";
	NERLA_LOG(LOG_ERROR, "subscription to %s of '%s' failed: %s", NerlaLoggedText(event.track_sid).c_str(),
		  NerlaLoggedText(identity).c_str(), NerlaLoggedText(event.error).c_str());
}

void NerlaRoomDelegate::onDisconnected(livekit::Room &room, const livekit::DisconnectedEvent &event)
{
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		// A handler of a room that was detached or replaced while it waited
		// for the lock must not mark the instance's current room disconnected.
		if (&room != instance->room.get())
			return;
		instance->connected.exchange(false);
		instance->reconnecting = false;
		const int reason = static_cast<int>(event.reason);
		if (EndedOnPurpose(event.reason)) {
			NerlaSetStatus(instance, obs_module_text("Nerla.Playout.Disconnected"), kNerlaStatusError);
			NERLA_LOG(LOG_INFO, "room disconnected");
		} else {
			// Lost without anyone asking: the engine gave up or the server
			// went away. The room stays until a rejoin replaces it.
			NERLA_LOG(LOG_WARNING, "room lost (reason %d); rejoining", reason);
			instance->rejoining = true;
			const uint64_t run = ++instance->connect_run;
			instance->wake.notify_all();
			NerlaSetStatus(instance, obs_module_text("Nerla.Playout.Reconnecting"), kNerlaStatusWarning);
			if (!start_rejoin(instance, run, false))
				NerlaSetStatus(instance, obs_module_text("Nerla.Playout.Disconnected"),
					       kNerlaStatusError);
		}
		// The binding stays until the next Connect, but the meeting is over:
		// no frozen last picture of the guest, and no watch for pictures
		// that cannot come.
		NerlaGateEnded(instance);
	}
	NerlaRefreshPanel(instance);
}

void NerlaRoomDelegate::onReconnecting(livekit::Room &room, const livekit::ReconnectingEvent &)
{
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (&room != instance->room.get() || !instance->connected.load() || instance->reconnecting)
			return;
		instance->reconnecting = true;
		instance->resume_episode++;
		NerlaSetStatus(instance, obs_module_text("Nerla.Playout.Reconnecting"), kNerlaStatusWarning);
		NERLA_LOG(LOG_WARNING, "connection lost; the room is reconnecting");
		// Gives the engine's resume its time, and rejoins if it fails.
		start_rejoin(instance, instance->connect_run, true);
	}
	NerlaRefreshPanel(instance);
}

void NerlaRoomDelegate::onReconnected(livekit::Room &room, const livekit::ReconnectedEvent &)
{
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (&room != instance->room.get() || !instance->reconnecting)
			return;
		instance->reconnecting = false;
		instance->wake.notify_all();
		NerlaSetStatus(instance, NerlaConnectedStatus(instance->room_name), kNerlaStatusJoined);
		NERLA_LOG(LOG_INFO, "the room has reconnected");
	}
	NerlaRefreshPanel(instance);
}
