// What receives a room's events.
#pragma once

#include <livekit/room_events.h>

namespace livekit {

// Declares the callback interface through which a room hands its events to the application: one
// virtual operation per kind of event, given the Room it came from and a const reference to that
// event's record from room_events.h. No two operations share a record type, even where the fields
// are the same, so a helper such as raiseTrack in internal.h can deduce the record from the
// operation's address alone. Queued events reach an implementation through LateDelegate, which
// overrides these operations and forwards each to the delegate current at that moment.
class Room;

// Receives a room's events on the room's own event thread, one at a time and
// in the order they were raised; never on the thread that calls
// Room::connect or Room::setDelegate. Every operation does nothing by default.
class RoomDelegate {
public:
	// Virtual because implementations are held as RoomDelegate pointers; deleting one through such
	// a pointer must run the derived destructor.
	virtual ~RoomDelegate() = default;
	// The parameters are unnamed since the empty bodies ignore them. Overrides should say
	// `override`: a signature that differs slightly would otherwise compile as a new function, and
	// the event would end in this empty body.
	virtual void onParticipantConnected(Room &, const ParticipantConnectedEvent &) {}
	virtual void onParticipantDisconnected(Room &, const ParticipantDisconnectedEvent &) {}
	virtual void onLocalTrackPublished(Room &, const LocalTrackPublishedEvent &) {}
	virtual void onLocalTrackUnpublished(Room &, const LocalTrackUnpublishedEvent &) {}
	virtual void onLocalTrackSubscribed(Room &, const LocalTrackSubscribedEvent &) {}
	virtual void onTrackPublished(Room &, const TrackPublishedEvent &) {}
	virtual void onTrackUnpublished(Room &, const TrackUnpublishedEvent &) {}
	virtual void onTrackSubscribed(Room &, const TrackSubscribedEvent &) {}
	virtual void onTrackUnsubscribed(Room &, const TrackUnsubscribedEvent &) {}
	// The record carries the track's sid and an error text but no publication or track object,
	// unlike those of the subscription events above.
	virtual void onTrackSubscriptionFailed(Room &, const TrackSubscriptionFailedEvent &) {}
	virtual void onTrackMuted(Room &, const TrackMutedEvent &) {}
	virtual void onTrackUnmuted(Room &, const TrackUnmutedEvent &) {}
	virtual void onActiveSpeakersChanged(Room &, const ActiveSpeakersChangedEvent &) {}
	virtual void onRoomMetadataChanged(Room &, const RoomMetadataChangedEvent &) {}
	virtual void onRoomSidChanged(Room &, const RoomSidChangedEvent &) {}
	virtual void onRoomUpdated(Room &, const RoomUpdatedEvent &) {}
	virtual void onRoomMoved(Room &, const RoomMovedEvent &) {}
	virtual void onParticipantMetadataChanged(Room &, const ParticipantMetadataChangedEvent &) {}
	virtual void onParticipantNameChanged(Room &, const ParticipantNameChangedEvent &) {}
	virtual void onParticipantAttributesChanged(Room &, const ParticipantAttributesChangedEvent &) {}
	virtual void onParticipantEncryptionStatusChanged(Room &, const ParticipantEncryptionStatusChangedEvent &) {}
	virtual void onConnectionQualityChanged(Room &, const ConnectionQualityChangedEvent &) {}
	virtual void onConnectionStateChanged(Room &, const ConnectionStateChangedEvent &) {}
	virtual void onDisconnected(Room &, const DisconnectedEvent &) {}
	virtual void onReconnecting(Room &, const ReconnectingEvent &) {}
	virtual void onReconnected(Room &, const ReconnectedEvent &) {}
	virtual void onTokenRefreshed(Room &, const TokenRefreshedEvent &) {}
	virtual void onE2eeStateChanged(Room &, const E2eeStateChangedEvent &) {}
	// A record without fields is still passed, so that this operation has the same shape as the
	// others and fits the same templates.
	virtual void onRoomEos(Room &, const RoomEosEvent &) {}
	virtual void onUserPacketReceived(Room &, const UserDataPacketEvent &) {}
	virtual void onSipDtmfReceived(Room &, const SipDtmfReceivedEvent &) {}
	virtual void onDataStreamHeaderReceived(Room &, const DataStreamHeaderReceivedEvent &) {}
	virtual void onDataStreamChunkReceived(Room &, const DataStreamChunkReceivedEvent &) {}
	virtual void onDataStreamTrailerReceived(Room &, const DataStreamTrailerReceivedEvent &) {}
	virtual void
	onDataChannelBufferedAmountLowThresholdChanged(Room &,
						       const DataChannelBufferedAmountLowThresholdChangedEvent &)
	{
	}
	virtual void onByteStreamOpened(Room &, const ByteStreamOpenedEvent &) {}
	virtual void onTextStreamOpened(Room &, const TextStreamOpenedEvent &) {}
	virtual void onDataTrackPublished(Room &, const DataTrackPublishedEvent &) {}
	virtual void onDataTrackUnpublished(Room &, const DataTrackUnpublishedEvent &) {}
	// Takes a list of participants, so one call can cover several of them.
	virtual void onParticipantsUpdated(Room &, const ParticipantsUpdatedEvent &) {}
};

} // namespace livekit
