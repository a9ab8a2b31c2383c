// A room moved out of the record, so that it is left and destroyed outside
// the lock: detaching it, leaving it, and leaving it in the background.
#pragma once

#include "nerla-instance.h"

#include <memory>
#include <utility>

// A room moved out of an instance so that it can be left outside the lock.
struct NerlaRoomHandover {
	std::unique_ptr<livekit::Room> room;
	std::unique_ptr<livekit::RoomDelegate> delegate;

	NerlaRoomHandover() = default;
	NerlaRoomHandover(NerlaRoomHandover &&) = default;
	NerlaRoomHandover &operator=(NerlaRoomHandover &&other) noexcept
	{
		room = std::move(other.room);
		delegate = std::move(other.delegate);
		return *this;
	}
	NerlaRoomHandover(const NerlaRoomHandover &) = delete;
	NerlaRoomHandover &operator=(const NerlaRoomHandover &) = delete;
	~NerlaRoomHandover()
	{
		room.reset();
		delegate.reset();
	}
};

// Moves the room and its delegate out, binding cleared and no event
// delivered any more, leaving the rest of the state alone. Caller holds the
// lock.
NerlaRoomHandover NerlaTakeRoom(nerla_livekit *instance);

// NerlaTakeRoom for a disconnect: also marks the instance not connected, empties
// its lists and ends the current connect run. Caller holds the lock.
NerlaRoomHandover NerlaDetachRoom(nerla_livekit *instance);

// Leaves and destroys a detached room. Called without the lock.
void NerlaLeaveRoom(NerlaRoomHandover &handover);

// Leaves a detached room on a thread of the module's own, which holds the
// record until the room is gone; here when no thread can be started. Called
// without the lock.
void NerlaLeaveInBackground(nerla_livekit *instance, NerlaRoomHandover handover);
