// The client room's join and leave, its subscriptions, and the requests its
// publications make.
#include "server_room.h"

namespace livekit {

// Runs the client through its phases and decides what happens to events in each: queued while
// joining, passed on once joined, dropped otherwise. beginJoin fills in the room as the server
// describes it, completeJoin replays the queue, and leave empties the room again. Subscriptions
// change through subscribe and unsubscribe, whether the server or a publication's own request asks
// for it. The helpers that take no lock themselves, raise among them, count on the caller holding
// the mutex.
void Room::Impl::raise(Event event)
{
	if (phase == Phase::Joining) {
		pending.push_back(std::move(event));
		return;
	}
	if (phase == Phase::Joined)
		events.push(std::move(event));
}

std::shared_ptr<RemoteParticipant> Room::Impl::findParticipant(const std::string &identity) const
{
	for (const auto &participant : participants)
		if (participant->identity() == identity)
			return participant;
	return nullptr;
}

void Room::Impl::subscribe(const std::shared_ptr<RemoteParticipant> &participant,
			   const std::shared_ptr<RemoteTrackPublication> &publication, bool fail)
{
	// A refused track stays unsubscribed, so a later request through its publication can try
	// again.
	if (fail) {
		raiseSubscriptionFailed(participant, publication->sid(), "subscription refused by the local server");
		return;
	}
	publication->markSubscribed(true);
	raiseTrack<TrackSubscribedEvent>(&RoomDelegate::onTrackSubscribed, participant, publication);
}

void Room::Impl::attachRequests(const std::shared_ptr<RemoteParticipant> &participant,
				const std::shared_ptr<RemoteTrackPublication> &publication)
{
	// Weak, because the room owns the participants and through them the publications: a strong
	// pointer in the requests would make a cycle that keeps Impl alive.
	const std::weak_ptr<Impl> weak = self;
	const std::string identity = participant->identity();
	const std::string sid = publication->sid();
	// Each request finds the publication again: it may be gone, or the
	// room left, by the time it is made.
	auto with = [weak, identity, sid](auto change) {
		auto impl = weak.lock();
		if (!impl)
			return;
		std::lock_guard<std::mutex> lock(impl->mutex);
		if (impl->phase != Phase::Joined && impl->phase != Phase::Joining)
			return;
		auto found = impl->findParticipant(identity);
		auto publication = found ? found->trackPublication(sid) : nullptr;
		if (publication)
			change(*impl, found, publication);
	};
	RemoteTrackPublication::Requests requests;
	requests.subscribe = [with](bool subscribed) {
		with([subscribed](Impl &impl, const std::shared_ptr<RemoteParticipant> &p,
				  const std::shared_ptr<RemoteTrackPublication> &publication) {
			// Asking again for a subscribed track does nothing, so no second event is raised. An
			// unsubscribe goes through regardless, as it also flushes the worker and clears the
			// disabled mark.
			if (subscribed && !publication->subscribed())
				impl.subscribe(p, publication, impl.fail_subscriptions);
			else if (!subscribed)
				impl.unsubscribe(p, publication);
		});
	};
	// Disabling leaves the subscription as it is and raises no event; receives then answers false,
	// and deliver drops the frames.
	requests.enable = [with, key = TrackKey{identity, sid}](bool enabled) {
		with([&](Impl &impl, const auto &, const auto &) {
			if (enabled)
				impl.disabled.erase(key);
			else
				impl.disabled.insert(key);
		});
	};
	requests.quality = [with, key = TrackKey{identity, sid}](VideoQuality quality) {
		with([&](Impl &impl, const auto &, const auto &) { impl.qualities[key] = quality; });
	};
	publication->setRequests(std::move(requests));
}

// Called by deliver with the mutex held. A track that is subscribed but disabled gets nothing, nor
// does one whose participant has gone.
bool Room::Impl::receives(const TrackKey &key) const
{
	auto participant = findParticipant(key.first);
	auto publication = participant ? participant->trackPublication(key.second) : nullptr;
	return publication && publication->subscribed() && !disabled.count(key);
}

void Room::Impl::raiseSubscriptionFailed(const std::shared_ptr<RemoteParticipant> &participant, const std::string &sid,
					 const std::string &error)
{
	TrackSubscriptionFailedEvent event;
	event.participant = participant.get();
	event.track_sid = sid;
	event.error = error;
	raise(detail::eventFor(&RoomDelegate::onTrackSubscriptionFailed, event, participant));
}

// The workers stay in their maps, so a callback set once serves a later subscription to the same
// track.
void Room::Impl::flushTrack(const TrackKey &key)
{
	auto v = video.find(key);
	if (v != video.end())
		v->second->flush();
	auto a = audio.find(key);
	if (a != audio.end())
		a->second->flush();
}

void Room::Impl::beginJoin(const testing::RoomConfig &config, const std::string &room_metadata,
			   const std::vector<detail::ParticipantInfo> &present, bool fail_subscriptions)
{
	std::lock_guard<std::mutex> lock(mutex);
	// Set first, so that what subscribe raises below is queued until completeJoin.
	phase = Phase::Joining;
	name = config.name;
	metadata = room_metadata;
	this->fail_subscriptions = fail_subscriptions;
	// Drops what an earlier join left behind. The media workers are not touched, so callbacks set
	// before connecting remain.
	participants.clear();
	pending.clear();
	disabled.clear();
	qualities.clear();
	for (const auto &info : present) {
		auto participant = std::make_shared<RemoteParticipant>(info.sid, info.identity, info.name);
		participants.push_back(participant);
		for (const auto &track : info.tracks) {
			auto publication = std::make_shared<RemoteTrackPublication>(track.sid, track.name, track.kind,
										    track.source);
			// Those already present are added silently, with their mute state; no connected,
			// published or muted event is raised for them here.
			publication->setMuted(track.muted);
			participant->addPublication(publication);
			attachRequests(participant, publication);
		}
	}
	if (!auto_subscribe)
		return;
	for (const auto &participant : participants)
		for (const auto &entry : participant->trackPublications())
			subscribe(participant, entry.second, fail_subscriptions);
}

bool Room::Impl::completeJoin()
{
	std::lock_guard<std::mutex> lock(mutex);
	// The room may have ended during the join, in which case leave has moved the phase on and the
	// join fails.
	if (phase != Phase::Joining)
		return false;
	// Must precede the replay: while still Joining, raise would put each event back into pending.
	// The lock is held throughout, so a new event cannot overtake the queued ones.
	phase = Phase::Joined;
	auto queued = std::move(pending);
	pending.clear();
	for (auto &event : queued)
		raise(std::move(event));
	return true;
}

void Room::Impl::leave()
{
	std::lock_guard<std::mutex> lock(mutex);
	// From here raise drops events and deliver drops frames. The workers are flushed but stay
	// installed, ready for another connect.
	phase = Phase::Left;
	pending.clear();
	participants.clear();
	for (auto &entry : video)
		entry.second->flush();
	for (auto &entry : audio)
		entry.second->flush();
}

void Room::Impl::unsubscribe(const std::shared_ptr<RemoteParticipant> &participant,
			     const std::shared_ptr<RemoteTrackPublication> &publication)
{
	flushTrack({participant->identity(), publication->sid()});
	// A later subscription starts enabled, as on a real server.
	disabled.erase({participant->identity(), publication->sid()});
	// The flush and the cleared mark apply even to a track that was not subscribed; the event is
	// for one that was.
	if (!publication->subscribed())
		return;
	publication->markSubscribed(false);
	raiseTrack<TrackUnsubscribedEvent>(&RoomDelegate::onTrackUnsubscribed, participant, publication);
}

} // namespace livekit
