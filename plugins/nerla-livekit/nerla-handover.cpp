/*
 * Moves a room out of the record under the lock and ends it afterwards, on a background thread or
 * the caller's. Ownership travels in the NerlaRoomHandover, so the record no longer refers to the
 * room being left.
 */
#include "nerla-handover.h"
#include "nerla-background.h"
#include "nerla-log.h"

NerlaRoomHandover NerlaTakeRoom(nerla_livekit *instance)
{
	// Must come before the move: NerlaClearBinding returns early when the record has no room,
	// which would leave the binding in place.
	NerlaClearBinding(instance);
	if (instance->room)
		instance->room->setDelegate(nullptr);
	NerlaRoomHandover handover;
	handover.room = std::move(instance->room);
	handover.delegate = std::move(instance->delegate);
	return handover;
}

NerlaRoomHandover NerlaDetachRoom(nerla_livekit *instance)
{
	NerlaRoomHandover handover = NerlaTakeRoom(instance);
	instance->connected.exchange(false);
	instance->sources.clear();
	instance->watch_sources.clear();
	// A run that began at 4 now finds 5, so NerlaRunWanted turns it down and its room is not
	// attached.
	instance->connect_run++;
	instance->rejoining = false;
	instance->reconnecting = false;
	if (instance->run_cancel)
		instance->run_cancel->store(true);
	instance->wake.notify_all();
	return handover;
}

void NerlaLeaveRoom(NerlaRoomHandover &handover)
{
	if (handover.room) {
		handover.room->disconnect(livekit::DisconnectReason::ClientInitiated);
		handover.room.reset();
		NERLA_LOG(LOG_INFO, "left the room");
	}
	handover.delegate.reset();
}

void NerlaLeaveInBackground(nerla_livekit *instance, NerlaRoomHandover handover)
{
	if (!handover.room && !handover.delegate)
		return;
	// Shared, so that the room is still here when no thread starts. The
	// record stays until the room has stopped calling its delegate.
	auto shared = std::make_shared<NerlaRoomHandover>(std::move(handover));
	std::shared_ptr<nerla_livekit> keep = instance->weak_from_this().lock();
	if (NerlaRunInBackground("leaving a room", [shared, keep] { NerlaLeaveRoom(*shared); }))
		return;
	NerlaLeaveRoom(*shared);
}
