// How a room's events reach its delegate; shared by both backends' event
// threads.
#pragma once

#include "common/locked.h"

#include <livekit/livekit.h>

#include <functional>
#include <memory>
#include <mutex>

namespace livekit::detail {

// A room's delegate, set from any thread while the room's event thread reads
// it.
class DelegateSlot {
public:
	void set(RoomDelegate *delegate)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		delegate_ = delegate;
	}

	RoomDelegate *get() { return lockedCopy(mutex_, delegate_); }

private:
	std::mutex mutex_;
	RoomDelegate *delegate_ = nullptr;
};

// A queued event, run on the room's event thread.
using Dispatch = std::function<void(DelegateSlot &, Room &)>;

// The event for `handler` with its record, built as the event is raised;
// `keep` holds what the record's plain pointers point to until it has run.
// The delegate is read only as the handler is about to run, so that after
// setDelegate returns no dispatch to the old delegate begins; one already
// begun is not waited for. Without a delegate the event is passed over.
template<typename Event>
Dispatch eventFor(void (RoomDelegate::*handler)(Room &, const Event &), Event record,
		  std::shared_ptr<const void> keep = nullptr)
{
	return [handler, record = std::move(record), keep = std::move(keep)](DelegateSlot &slot, Room &room) {
		if (RoomDelegate *target = slot.get())
			(target->*handler)(room, record);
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
	event.participant = participant.get();
	return eventFor(handler, event, participant);
}

} // namespace livekit::detail
