// What the server tells a client room of the others in it, turned into the
// room's events.
#include "server_room.h"

#include <algorithm>

namespace livekit {

// Applies what the server reports about the room and its participants to the client's copy, then
// raises the matching delegate events. State is changed before the event is raised, so a handler
// that looks at the room finds it up to date. The events pass through raise, so the phase decides
// whether they are queued, passed on or dropped. Events that belong together have a fixed order:
// published before subscribed, unsubscribed before unpublished or disconnected.
void Room::Impl::remoteJoined(const detail::ParticipantInfo &info)
{
	std::lock_guard<std::mutex> lock(mutex);
	// A second join under an identity already present is ignored and raises no event.
	if (findParticipant(info.identity))
		return;
	auto participant = std::make_shared<RemoteParticipant>(info.sid, info.identity, info.name);
	participants.push_back(participant);
	ParticipantConnectedEvent event;
	event.participant = participant.get();
	raise(detail::eventFor(&RoomDelegate::onParticipantConnected, event, participant));
}

void Room::Impl::remoteLeft(const std::string &identity)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		participants.erase(std::find(participants.begin(), participants.end(), participant));
		// Each subscribed track gets its unsubscribed event before the participant's disconnect;
		// no unpublished events are raised. A participant with two tracks, one subscribed, gives
		// one unsubscribed event and then the disconnect.
		for (const auto &entry : participant->trackPublications())
			unsubscribe(participant, entry.second);
		ParticipantDisconnectedEvent event;
		event.participant = participant.get();
		// The method is not told why the participant left, so the reason is the same for each
		// departure.
		event.reason = DisconnectReason::ClientInitiated;
		raise(detail::eventFor(&RoomDelegate::onParticipantDisconnected, event, participant));
	});
}

void Room::Impl::remoteRenamed(const std::string &identity, const std::string &new_name)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		ParticipantNameChangedEvent event;
		event.participant = participant.get();
		// Taken before setName, which would overwrite the old name.
		event.old_name = participant->name();
		event.new_name = new_name;
		participant->setName(new_name);
		raise(detail::eventFor(&RoomDelegate::onParticipantNameChanged, event, participant));
	});
}

void Room::Impl::remotePublished(const std::string &identity, const detail::TrackInfo &track, bool fail_subscriptions)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		auto publication =
			std::make_shared<RemoteTrackPublication>(track.sid, track.name, track.kind, track.source);
		publication->setMuted(track.muted);
		participant->addPublication(publication);
		// The requests are attached before the event is raised, so a handler can subscribe through
		// the publication it is given.
		attachRequests(participant, publication);
		raisePublication<TrackPublishedEvent>(&RoomDelegate::onTrackPublished, participant, publication);
		// The parameter decides this first subscription; later requests through the publication go
		// by the value beginJoin stored.
		if (auto_subscribe)
			subscribe(participant, publication, fail_subscriptions);
	});
}

void Room::Impl::remoteUnpublished(const std::string &identity, const detail::TrackInfo &track)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		// Taken out of the participant first; the local pointer keeps the publication alive for
		// the two events that follow.
		auto publication = participant->removePublication(track.sid);
		if (!publication)
			return;
		unsubscribe(participant, publication);
		raisePublication<TrackUnpublishedEvent>(&RoomDelegate::onTrackUnpublished, participant, publication);
	});
}

void Room::Impl::remoteMuted(const std::string &identity, const detail::TrackInfo &track, bool muted)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		std::shared_ptr<TrackPublication> publication = participant->trackPublication(track.sid);
		if (!publication)
			return;
		// The event follows even when the track already had this mute state.
		publication->setMuted(muted);
		if (muted)
			raisePublication<TrackMutedEvent>(&RoomDelegate::onTrackMuted, participant, publication);
		else
			raisePublication<TrackUnmutedEvent>(&RoomDelegate::onTrackUnmuted, participant, publication);
	});
}

// The new name is stored without an event; an unknown sid is ignored.
void Room::Impl::remoteTrackRenamed(const std::string &identity, const detail::TrackInfo &track)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		if (auto publication = participant->trackPublication(track.sid))
			publication->setName(track.name);
	});
}

// The quality is passed on in the event and not kept in the room.
void Room::Impl::remoteQuality(const std::string &identity, ConnectionQuality quality)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		ConnectionQualityChangedEvent event;
		event.participant = participant.get();
		event.quality = quality;
		raise(detail::eventFor(&RoomDelegate::onConnectionQualityChanged, event, participant));
	});
}

void Room::Impl::remoteSubscriptionFailed(const std::string &identity, const detail::TrackInfo &track,
					  const std::string &error)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		// Marked without an unsubscribed event, since the failure event takes its place. From then
		// on receives answers false for the track. An unknown sid still raises the failure.
		if (auto publication = participant->trackPublication(track.sid))
			publication->markSubscribed(false);
		raiseSubscriptionFailed(participant, track.sid, error);
	});
}

void Room::Impl::roomMetadata(const std::string &new_metadata)
{
	std::lock_guard<std::mutex> lock(mutex);
	RoomMetadataChangedEvent event;
	// Copied before the member is overwritten below.
	event.old_metadata = metadata;
	event.new_metadata = new_metadata;
	metadata = new_metadata;
	raise(detail::eventFor(&RoomDelegate::onRoomMetadataChanged, event));
}

void Room::Impl::roomEnded(DisconnectReason reason)
{
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Raised before leave, which sets the phase to Left and would have them dropped. If the
		// join is still under way they go into pending, which leave clears: the delegate hears
		// nothing and completeJoin returns false.
		raiseState(ConnectionState::Disconnected);
		DisconnectedEvent event;
		event.reason = reason;
		raise(detail::eventFor(&RoomDelegate::onDisconnected, event));
	}
	// Called after the block has released the mutex, because leave locks it again and a std::mutex
	// cannot be taken twice by one thread.
	leave();
}

void Room::Impl::roomReconnecting()
{
	std::lock_guard<std::mutex> lock(mutex);
	// The phase stays Joined, so media goes on being delivered while the delegate is told of a
	// reconnect.
	raiseState(ConnectionState::Reconnecting);
	raise(detail::eventFor(&RoomDelegate::onReconnecting, ReconnectingEvent{}));
}

void Room::Impl::roomReconnected()
{
	std::lock_guard<std::mutex> lock(mutex);
	raiseState(ConnectionState::Connected);
	raise(detail::eventFor(&RoomDelegate::onReconnected, ReconnectedEvent{}));
}

// Takes no lock: its callers here hold the mutex, as raise needs.
void Room::Impl::raiseState(ConnectionState state)
{
	ConnectionStateChangedEvent event;
	event.state = state;
	raise(detail::eventFor(&RoomDelegate::onConnectionStateChanged, event));
}

} // namespace livekit
