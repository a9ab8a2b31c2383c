// Shared by both backends' event threads.
#pragma once

#include <livekit/livekit.h>

namespace livekit::detail {

// Source has currentDelegate(), read under the lock setDelegate takes.
// Handed to the queued events in place of the delegate: each call reads the
// current delegate only as the handler is about to run, after the event's
// record has been built, so that after setDelegate returns no dispatch to the
// old delegate begins, not even one queued and half prepared.
template<typename Source>
struct LateDelegate final : RoomDelegate {
	// Stores the reference and nothing else. No delegate has to be set yet, as currentDelegate()
	// is first asked when an event is dispatched.
	explicit LateDelegate(Source &owner) : impl(owner) {}
	// Not owned: the Source must outlive this object and every queued event that will be
	// dispatched through it.
	Source &impl;

	// The handlers below all follow this one's pattern. An operation added to RoomDelegate needs a
	// forwarder here too; without it the code still compiles, but the event ends in the base's
	// empty body and never reaches the application's delegate.
	void onParticipantConnected(Room &room, const ParticipantConnectedEvent &event) override
	{
		// One read serves both the test and the call, so a change to null in between cannot slip
		// past the check. With no delegate set the event is dropped, not kept for a delegate set
		// later.
		if (RoomDelegate *target = impl.currentDelegate())
			target->onParticipantConnected(room, event);
	}
	// Forwarding is a direct call on the same thread, so the participant pointer in the record is
	// as valid in the target's handler as it was on entry here.
	void onParticipantDisconnected(Room &room, const ParticipantDisconnectedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onParticipantDisconnected(room, event);
	}
	void onLocalTrackPublished(Room &room, const LocalTrackPublishedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onLocalTrackPublished(room, event);
	}
	// The delegate is read anew for this event, so a pair of events may be split. If A is replaced
	// by B after a track was published, A saw the publication and B sees only its end.
	void onLocalTrackUnpublished(Room &room, const LocalTrackUnpublishedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onLocalTrackUnpublished(room, event);
	}
	void onLocalTrackSubscribed(Room &room, const LocalTrackSubscribedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onLocalTrackSubscribed(room, event);
	}
	void onTrackPublished(Room &room, const TrackPublishedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onTrackPublished(room, event);
	}
	void onTrackUnpublished(Room &room, const TrackUnpublishedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onTrackUnpublished(room, event);
	}
	// The record goes on by const reference and its shared pointers are not copied here; a target
	// that wants to keep the track or publication takes its own copy.
	void onTrackSubscribed(Room &room, const TrackSubscribedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onTrackSubscribed(room, event);
	}
	void onTrackUnsubscribed(Room &room, const TrackUnsubscribedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onTrackUnsubscribed(room, event);
	}
	void onTrackSubscriptionFailed(Room &room, const TrackSubscriptionFailedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onTrackSubscriptionFailed(room, event);
	}
	void onTrackMuted(Room &room, const TrackMutedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onTrackMuted(room, event);
	}
	void onTrackUnmuted(Room &room, const TrackUnmutedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onTrackUnmuted(room, event);
	}
	// An empty speaker list is forwarded like any other; the only condition tested is whether a
	// delegate is set.
	void onActiveSpeakersChanged(Room &room, const ActiveSpeakersChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onActiveSpeakersChanged(room, event);
	}
	void onRoomMetadataChanged(Room &room, const RoomMetadataChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onRoomMetadataChanged(room, event);
	}
	void onRoomSidChanged(Room &room, const RoomSidChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onRoomSidChanged(room, event);
	}
	void onRoomUpdated(Room &room, const RoomUpdatedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onRoomUpdated(room, event);
	}
	void onRoomMoved(Room &room, const RoomMovedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onRoomMoved(room, event);
	}
	// Nothing is merged or compared: a record whose old and new metadata are equal still reaches
	// the target.
	void onParticipantMetadataChanged(Room &room, const ParticipantMetadataChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onParticipantMetadataChanged(room, event);
	}
	void onParticipantNameChanged(Room &room, const ParticipantNameChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onParticipantNameChanged(room, event);
	}
	void onParticipantAttributesChanged(Room &room, const ParticipantAttributesChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onParticipantAttributesChanged(room, event);
	}
	// The event type must match the base's parameter exactly; `override` turns a mismatch into a
	// compile error instead of a lost event.
	void onParticipantEncryptionStatusChanged(Room &room,
						  const ParticipantEncryptionStatusChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onParticipantEncryptionStatusChanged(room, event);
	}
	void onConnectionQualityChanged(Room &room, const ConnectionQualityChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onConnectionQualityChanged(room, event);
	}
	// Earlier states are not replayed. A delegate set after the change to one state learns of the
	// next change only, so it has to obtain the current state in another way.
	void onConnectionStateChanged(Room &room, const ConnectionStateChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onConnectionStateChanged(room, event);
	}
	// If the target's handler replaces the delegate, this call still finishes on the old one,
	// because `target` was read before it began; the next event goes to the new one.
	void onDisconnected(Room &room, const DisconnectedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onDisconnected(room, event);
	}
	// The record is empty, yet it is passed on unchanged, since the target's operation takes it as
	// a parameter.
	void onReconnecting(Room &room, const ReconnectingEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onReconnecting(room, event);
	}
	void onReconnected(Room &room, const ReconnectedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onReconnected(room, event);
	}
	void onTokenRefreshed(Room &room, const TokenRefreshedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onTokenRefreshed(room, event);
	}
	void onE2eeStateChanged(Room &room, const E2eeStateChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onE2eeStateChanged(room, event);
	}
	// The `room` argument is passed through as received and not taken from `impl`, so the target
	// sees the same Room the dispatcher supplied.
	void onRoomEos(Room &room, const RoomEosEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onRoomEos(room, event);
	}
	void onUserPacketReceived(Room &room, const UserDataPacketEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onUserPacketReceived(room, event);
	}
	void onSipDtmfReceived(Room &room, const SipDtmfReceivedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onSipDtmfReceived(room, event);
	}
	// Header, chunks and trailer of a stream are separate events, each with its own read of the
	// delegate. After a change in mid-stream the new delegate can receive chunks whose header went
	// to the old one, so it should expect stream ids it does not know.
	void onDataStreamHeaderReceived(Room &room, const DataStreamHeaderReceivedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onDataStreamHeaderReceived(room, event);
	}
	// The chunk's bytes are not copied here; they belong to the record, so a target that assembles
	// a stream must copy them before it returns.
	void onDataStreamChunkReceived(Room &room, const DataStreamChunkReceivedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onDataStreamChunkReceived(room, event);
	}
	void onDataStreamTrailerReceived(Room &room, const DataStreamTrailerReceivedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onDataStreamTrailerReceived(room, event);
	}
	// Same forwarding as above; only the length of the names forces the different layout.
	void onDataChannelBufferedAmountLowThresholdChanged(
		Room &room, const DataChannelBufferedAmountLowThresholdChangedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onDataChannelBufferedAmountLowThresholdChanged(room, event);
	}
	void onByteStreamOpened(Room &room, const ByteStreamOpenedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onByteStreamOpened(room, event);
	}
	void onTextStreamOpened(Room &room, const TextStreamOpenedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onTextStreamOpened(room, event);
	}
	void onDataTrackPublished(Room &room, const DataTrackPublishedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onDataTrackPublished(room, event);
	}
	void onDataTrackUnpublished(Room &room, const DataTrackUnpublishedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onDataTrackUnpublished(room, event);
	}
	// The vector holds plain pointers and is handed on as it is, without removing null or repeated
	// entries.
	void onParticipantsUpdated(Room &room, const ParticipantsUpdatedEvent &event) override
	{
		if (RoomDelegate *target = impl.currentDelegate())
			target->onParticipantsUpdated(room, event);
	}
};

} // namespace livekit::detail
