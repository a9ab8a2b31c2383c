#include "nerla-room-events.h"
#include "nerla-binding.h"
#include "nerla-log.h"
#include "nerla-panel.h"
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
		RebuildSources(instance);
		FollowChoice(instance, true);
	}
	NerlaRefreshPanel(instance);
}

} // namespace

void RebuildSources(nerla_livekit *instance)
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
		FollowChoice(instance, false);
}

void NerlaRoomDelegate::onTrackSubscriptionFailed(livekit::Room &, const livekit::TrackSubscriptionFailedEvent &event)
{
	const std::string identity = event.participant ? event.participant->identity() : "?";
	NERLA_LOG(LOG_ERROR, "subscription to %s of '%s' failed: %s", NerlaLoggedText(event.track_sid).c_str(),
		  NerlaLoggedText(identity).c_str(), NerlaLoggedText(event.error).c_str());
}

void NerlaRoomDelegate::onDisconnected(livekit::Room &room, const livekit::DisconnectedEvent &)
{
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		// A handler of a room that was detached or replaced while it waited
		// for the lock must not mark the instance's current room disconnected.
		if (&room != instance->room.get())
			return;
		instance->connected.exchange(false);
		SetStatus(instance, obs_module_text("Nerla.Playout.Disconnected"), kNerlaStatusError);
		NERLA_LOG(LOG_INFO, "room disconnected");
		// The binding stays until the next Connect, but the meeting is over:
		// no frozen last picture of the guest.
		obs_source_output_video(instance->source, nullptr);
	}
	NerlaRefreshPanel(instance);
}
