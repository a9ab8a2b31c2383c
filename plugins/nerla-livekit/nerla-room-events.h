// Room events: the room's handlers keep the panel's source list and the
// binding up to date. They run on the room's event thread and take the lock.
#pragma once

#include "nerla-instance.h"

#include <cstdint>

// Starts a rejoin of the instance in the background (the workers'
// NerlaStartRejoin); false when no thread could be started. Given by whoever joins
// the room, so that the handlers need nothing of the workers.
using NerlaRejoinStarter = bool (*)(nerla_livekit *instance, uint64_t run, bool await_resume);

class NerlaRoomDelegate : public livekit::RoomDelegate {
public:
	NerlaRoomDelegate(nerla_livekit *instance, NerlaRejoinStarter start_rejoin)
		: instance(instance), start_rejoin(start_rejoin)
	{
	}
	~NerlaRoomDelegate() override = default;

	// Who is here and what they publish: the list is rebuilt and the
	// chosen source bound again.
	void onParticipantConnected(livekit::Room &room, const livekit::ParticipantConnectedEvent &event) override;
	void onParticipantDisconnected(livekit::Room &room,
				       const livekit::ParticipantDisconnectedEvent &event) override;
	void onTrackPublished(livekit::Room &room, const livekit::TrackPublishedEvent &event) override;
	void onTrackUnpublished(livekit::Room &room, const livekit::TrackUnpublishedEvent &event) override;
	void onRoomMetadataChanged(livekit::Room &room, const livekit::RoomMetadataChangedEvent &event) override;

	// The bound guest's tracks: bound when subscribed, their gate follows
	// mutes and a lost connection.
	void onTrackSubscribed(livekit::Room &room, const livekit::TrackSubscribedEvent &event) override;
	void onTrackSubscriptionFailed(livekit::Room &room,
				       const livekit::TrackSubscriptionFailedEvent &event) override;
	void onTrackMuted(livekit::Room &room, const livekit::TrackMutedEvent &event) override;
	void onTrackUnmuted(livekit::Room &room, const livekit::TrackUnmutedEvent &event) override;
	void onConnectionQualityChanged(livekit::Room &room,
					const livekit::ConnectionQualityChangedEvent &event) override;

	// The connection: the status line, and a rejoin when the room is lost.
	void onDisconnected(livekit::Room &room, const livekit::DisconnectedEvent &event) override;
	void onReconnecting(livekit::Room &room, const livekit::ReconnectingEvent &event) override;
	void onReconnected(livekit::Room &room, const livekit::ReconnectedEvent &event) override;

	nerla_livekit *instance;
	const NerlaRejoinStarter start_rejoin;
};

// The list: the service's sources, marked online when they are in the room,
// then the room's other participants who publish video. Caller holds the
// lock.
void NerlaRebuildSources(nerla_livekit *instance);
