// Shared by both backends' event threads.
#pragma once

#include "common/locked.h"

#include <livekit/livekit.h>

#include <functional>
#include <memory>
#include <mutex>

namespace livekit::detail {

// A queued event: what it tells the delegate, on the room's event thread.
using Dispatch = std::function<void(RoomDelegate &, Room &)>;

// The event for `handler` with its record, built as the event is raised;
// `keep` holds what the record's plain pointers point to until it has run.
template<typename Event>
Dispatch eventFor(void (RoomDelegate::*handler)(Room &, const Event &), Event record,
		  std::shared_ptr<const void> keep = nullptr)
{
	// The closure owns both the record and `keep`, so the event can wait in a queue long after the
	// code that raised it has returned, and both go when the closure does. std::function asks for
	// a copyable callable, so Event must be copyable, and copying a Dispatch copies its record
	// too.
	return [handler, record = std::move(record), keep = std::move(keep)](RoomDelegate &delegate, Room &room) {
		(delegate.*handler)(room, record);
	};
}

// The event of a publication (published, unpublished, muted, unmuted).
template<typename Event, typename Publication>
Dispatch publicationEvent(void (RoomDelegate::*handler)(Room &, const Event &),
			  const std::shared_ptr<RemoteParticipant> &participant,
			  const std::shared_ptr<Publication> &publication)
{
	Event event;
	event.participant = participant.get();
	event.publication = publication;
	// Handing participant over as `keep` is what keeps event.participant valid: it is a plain
	// pointer, and the last other owner may let go while the event still waits. The
	// shared_ptr<const void> still destroys a RemoteParticipant correctly, since the deleter
	// travels with the control block.
	return eventFor(handler, event, participant);
}

// The event of a subscribed track (subscribed, unsubscribed).
template<typename Event>
Dispatch
trackEvent(void (RoomDelegate::*handler)(Room &, const Event &), const std::shared_ptr<RemoteParticipant> &participant,
	   const std::shared_ptr<RemoteTrackPublication> &publication, const std::shared_ptr<RemoteTrack> &track)
{
	Event event;
	event.track = track;
	event.publication = publication;
	// A null participant is not refused: the record then carries a null pointer and `keep` is
	// empty, so the handler has to expect that.
	event.participant = participant.get();
	// The record is copied into eventFor's by-value parameter and moved from there into the
	// closure. Event is deduced from the handler and the record alike, so a record of the wrong
	// type does not compile.
	return eventFor(handler, event, participant);
}

// A room's delegate, set from any thread while the room's event thread reads
// it.
class DelegateSlot {
public:
	// The slot does not own the delegate. Because a handler already running is not waited for, the
	// caller must keep the old delegate alive until that handler has ended, even after this
	// returns. Null clears the slot.
	void set(RoomDelegate *delegate)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		delegate_ = delegate;
	}

	// Hands out the pointer by value, so the mutex is not held while a handler runs: a handler may
	// replace the delegate through this same slot without deadlocking on the non-recursive mutex.
	RoomDelegate *get() { return lockedCopy(mutex_, delegate_); }

	// Runs one queued event on the event thread. The handler reads the
	// delegate only as it is about to run (see LateDelegate); without a
	// delegate the event is passed over.
	void dispatch(Room &room, const Dispatch &event);

private:
	// Guards the pointer alone, not the delegate it points to.
	std::mutex mutex_;
	// Null until the first set: events dispatched before then are dropped, not saved up for a
	// later delegate.
	RoomDelegate *delegate_ = nullptr;
};

// Handed to the queued events in place of the delegate: each call reads the
// current delegate only as the handler is about to run, after the event's
// record has been built, so that after setDelegate returns no dispatch to the
// old delegate begins, not even one queued and half prepared.
struct LateDelegate final : RoomDelegate {
	explicit LateDelegate(DelegateSlot &owner) : slot(owner) {}
	// A reference, not a copy of the delegate pointer: a copy taken here would bring back the
	// early read that this type exists to avoid. The slot must outlive this object, which holds as
	// dispatch makes it on its own stack.
	DelegateSlot &slot;

	void onParticipantConnected(Room &room, const ParticipantConnectedEvent &event) override
	{
		// One read into a local serves both the test and the call. Reading the slot twice could
		// find a delegate at the test and null at the call. The overrides below keep to the same
		// pattern.
		if (RoomDelegate *target = slot.get())
			target->onParticipantConnected(room, event);
	}
	void onParticipantDisconnected(Room &room, const ParticipantDisconnectedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onParticipantDisconnected(room, event);
	}
	void onLocalTrackPublished(Room &room, const LocalTrackPublishedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onLocalTrackPublished(room, event);
	}
	void onLocalTrackUnpublished(Room &room, const LocalTrackUnpublishedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onLocalTrackUnpublished(room, event);
	}
	void onLocalTrackSubscribed(Room &room, const LocalTrackSubscribedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onLocalTrackSubscribed(room, event);
	}
	void onTrackPublished(Room &room, const TrackPublishedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onTrackPublished(room, event);
	}
	void onTrackUnpublished(Room &room, const TrackUnpublishedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onTrackUnpublished(room, event);
	}
	void onTrackSubscribed(Room &room, const TrackSubscribedEvent &event) override
	{
		// The target gets the queued record itself by const reference. The record lives only as
		// long as its closure, so a delegate that needs anything later must copy it, and must not
		// store the plain participant pointer without an owner.
		if (RoomDelegate *target = slot.get())
			target->onTrackSubscribed(room, event);
	}
	void onTrackUnsubscribed(Room &room, const TrackUnsubscribedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onTrackUnsubscribed(room, event);
	}
	void onTrackSubscriptionFailed(Room &room, const TrackSubscriptionFailedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onTrackSubscriptionFailed(room, event);
	}
	void onTrackMuted(Room &room, const TrackMutedEvent &event) override
	{
		// The record was filled when the event was raised, so by the time this runs the
		// publication's own state may already have moved on.
		if (RoomDelegate *target = slot.get())
			target->onTrackMuted(room, event);
	}
	void onTrackUnmuted(Room &room, const TrackUnmutedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onTrackUnmuted(room, event);
	}
	void onActiveSpeakersChanged(Room &room, const ActiveSpeakersChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onActiveSpeakersChanged(room, event);
	}
	void onRoomMetadataChanged(Room &room, const RoomMetadataChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onRoomMetadataChanged(room, event);
	}
	void onRoomSidChanged(Room &room, const RoomSidChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onRoomSidChanged(room, event);
	}
	void onRoomUpdated(Room &room, const RoomUpdatedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onRoomUpdated(room, event);
	}
	void onRoomMoved(Room &room, const RoomMovedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onRoomMoved(room, event);
	}
	void onParticipantMetadataChanged(Room &room, const ParticipantMetadataChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onParticipantMetadataChanged(room, event);
	}
	void onParticipantNameChanged(Room &room, const ParticipantNameChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onParticipantNameChanged(room, event);
	}
	void onParticipantAttributesChanged(Room &room, const ParticipantAttributesChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onParticipantAttributesChanged(room, event);
	}
	void onParticipantEncryptionStatusChanged(Room &room,
						  const ParticipantEncryptionStatusChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onParticipantEncryptionStatusChanged(room, event);
	}
	void onConnectionQualityChanged(Room &room, const ConnectionQualityChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onConnectionQualityChanged(room, event);
	}
	void onConnectionStateChanged(Room &room, const ConnectionStateChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onConnectionStateChanged(room, event);
	}
	void onDisconnected(Room &room, const DisconnectedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onDisconnected(room, event);
	}
	void onReconnecting(Room &room, const ReconnectingEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onReconnecting(room, event);
	}
	void onReconnected(Room &room, const ReconnectedEvent &event) override
	{
		// Each event reads the slot for itself. A delegate set between the two events gets
		// onReconnected without having seen onReconnecting, so delegates cannot count on pairs.
		if (RoomDelegate *target = slot.get())
			target->onReconnected(room, event);
	}
	void onTokenRefreshed(Room &room, const TokenRefreshedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onTokenRefreshed(room, event);
	}
	void onE2eeStateChanged(Room &room, const E2eeStateChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onE2eeStateChanged(room, event);
	}
	void onRoomEos(Room &room, const RoomEosEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onRoomEos(room, event);
	}
	void onUserPacketReceived(Room &room, const UserDataPacketEvent &event) override
	{
		// The packet is passed on by reference, so this extra hop copies no payload.
		if (RoomDelegate *target = slot.get())
			target->onUserPacketReceived(room, event);
	}
	void onSipDtmfReceived(Room &room, const SipDtmfReceivedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onSipDtmfReceived(room, event);
	}
	void onDataStreamHeaderReceived(Room &room, const DataStreamHeaderReceivedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onDataStreamHeaderReceived(room, event);
	}
	void onDataStreamChunkReceived(Room &room, const DataStreamChunkReceivedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onDataStreamChunkReceived(room, event);
	}
	void onDataStreamTrailerReceived(Room &room, const DataStreamTrailerReceivedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onDataStreamTrailerReceived(room, event);
	}
	void onDataChannelBufferedAmountLowThresholdChanged(
		Room &room, const DataChannelBufferedAmountLowThresholdChangedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onDataChannelBufferedAmountLowThresholdChanged(room, event);
	}
	void onByteStreamOpened(Room &room, const ByteStreamOpenedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onByteStreamOpened(room, event);
	}
	void onTextStreamOpened(Room &room, const TextStreamOpenedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onTextStreamOpened(room, event);
	}
	void onDataTrackPublished(Room &room, const DataTrackPublishedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onDataTrackPublished(room, event);
	}
	void onDataTrackUnpublished(Room &room, const DataTrackUnpublishedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onDataTrackUnpublished(room, event);
	}
	// An event added to RoomDelegate needs an override here as well. Without one, a base version
	// with a body would run on this LateDelegate and the real delegate would never hear of the
	// event.
	void onParticipantsUpdated(Room &room, const ParticipantsUpdatedEvent &event) override
	{
		if (RoomDelegate *target = slot.get())
			target->onParticipantsUpdated(room, event);
	}
};

// Defined down here because it creates a LateDelegate, which must be a complete type by then;
// inline, so that several sources can include this header without duplicate definitions.
inline void DelegateSlot::dispatch(Room &room, const Dispatch &event)
{
	// One already begun is not waited for by setDelegate.
	if (!get())
		return;
	// The check above only saves preparing an event nobody would hear; the read in the override
	// decides. Say A is set at the check and B replaces it while the event builds its record: B
	// gets the call. If the slot is cleared instead, the override finds null and the event is
	// dropped.
	LateDelegate late(*this);
	// The event calls its handler through a pointer to a virtual member, so the call lands in
	// LateDelegate's override and goes on from there to the current delegate. An event that calls
	// several handlers reads the slot anew for each, so its calls may reach different delegates.
	event(late, room);
}

} // namespace livekit::detail
