// The engine's room events decoded into the interface's records: the model
// brought up to date and what to tell the delegate.
#include "room.h"

#include "decode.h"

#include <algorithm>

namespace livekit {

namespace proto = engine::proto;
using detail::Dispatch;
using detail::eventFor;

// Anything but audio and video, a value unknown to this code included, becomes KIND_UNKNOWN.
TrackKind toKind(proto::TrackKind kind)
{
	switch (kind) {
	case proto::KIND_AUDIO:
		return TrackKind::KIND_AUDIO;
	case proto::KIND_VIDEO:
		return TrackKind::KIND_VIDEO;
	default:
		return TrackKind::KIND_UNKNOWN;
	}
}

// The range is checked before the cast, so -1 or a number above JoinFailure gives UnknownReason
// instead of an enum value without a name.
DisconnectReason toReason(int reason)
{
	// The protocol's numbering; later reasons are not in the interface.
	if (reason >= 0 && reason <= static_cast<int>(DisconnectReason::JoinFailure))
		return static_cast<DisconnectReason>(reason);
	return DisconnectReason::UnknownReason;
}

std::shared_ptr<RemoteParticipant> makeParticipant(const proto::ParticipantInfo &info)
{
	auto participant = std::make_shared<RemoteParticipant>(info.sid(), info.identity(), info.name());
	participant->setMetadata(info.metadata());
	return participant;
}

namespace {

// The cast relies on both enums numbering the sources from SOURCE_UNKNOWN to
// SOURCE_SCREENSHARE_AUDIO alike; a value outside that range becomes SOURCE_UNKNOWN.
TrackSource toSource(proto::TrackSource source)
{
	if (source >= proto::SOURCE_UNKNOWN && source <= proto::SOURCE_SCREENSHARE_AUDIO)
		return static_cast<TrackSource>(source);
	return TrackSource::SOURCE_UNKNOWN;
}

std::shared_ptr<RemoteTrackPublication> makePublication(const proto::TrackPublicationInfo &info)
{
	auto publication = std::make_shared<RemoteTrackPublication>(info.sid(), info.name(), toKind(info.kind()),
								    toSource(info.source()));
	// The constructor takes no mute state, so it is set here, before the publication is shared
	// with a participant.
	publication->setMuted(info.muted());
	return publication;
}

// The channels to ask the engine for: without a count it mixes a stereo
// publication down to mono.
std::uint32_t publishedChannels(const proto::TrackPublicationInfo &info)
{
	for (int feature : info.audio_features())
		if (feature == proto::TF_STEREO)
			return 2;
	return 1;
}

} // namespace

// Enters a publication in three places: the participant's own map, the channel count for audio,
// and the claimed handle. The kTrackUnpublished case in remoteChanged takes it out of the same
// three, so a further record per publication needs both ends.
void Room::Impl::addPublication(Remote &remote, const proto::OwnedTrackPublication &owned, engine::Handles &handles)
{
	const auto &info = owned.info();
	auto publication = makePublication(info);
	remote.participant->addPublication(publication);
	if (info.kind() == proto::KIND_AUDIO)
		remote.channels[info.sid()] = publishedChannels(info);
	// A publication of a sid already present replaces it.
	remote.publications[info.sid()] = handles.claim(owned.handle().id());
	attachRequests(remote.participant->identity(), publication);
}

// Changes the model under the lock but does not call the delegate: the call to make is returned,
// and the caller receives it once the lock is released, so that a handler can take the same lock.
Dispatch Room::Impl::apply(engine::RoomItem &item)
{
	// What the model does not claim is dropped with the item.
	std::lock_guard<std::mutex> lock(mutex);
	// Outside Joined the event changes nothing, and the null result tells the caller that there is
	// nothing to report.
	if (phase != Phase::Joined)
		return nullptr;
	return applyLocked(item.event, item.handles);
}

// An event about a remote participant: none for one that is not there.
template<typename Message, typename Change>
Dispatch Room::Impl::forRemote(const Message &m, Change change)
{
	Remote *remote = findRemote(m.participant_identity());
	return remote ? change(*remote, m) : nullptr;
}

// The flag is set before the event is built, so a handler that asks muted() gets the new state. An
// unknown track_sid still yields an event, with a null publication.
template<typename Message>
Dispatch Room::Impl::muteEvent(const Message &message, bool muted)
{
	return forRemote(message, [&](Remote &remote, const Message &m) {
		std::shared_ptr<TrackPublication> publication = remote.participant->trackPublication(m.track_sid());
		if (publication)
			publication->setMuted(muted);
		if (muted)
			return detail::publicationEvent(&RoomDelegate::onTrackMuted, remote.participant, publication);
		return detail::publicationEvent(&RoomDelegate::onTrackUnmuted, remote.participant, publication);
	});
}

Dispatch Room::Impl::participantConnected(const proto::ParticipantConnected &m, engine::Handles &handles)
{
	const auto &owned = m.info();
	// An identity already present is left as it is; the handle in the repeated event goes
	// unclaimed.
	if (findRemote(owned.info().identity()))
		return nullptr;
	Remote remote;
	remote.participant = makeParticipant(owned.info());
	remote.handle = handles.claim(owned.handle().id());
	ParticipantConnectedEvent e;
	e.participant = remote.participant.get();
	// Copied before the push_back, which moves remote and leaves its pointer empty. The event
	// holds a raw pointer, and this shared one goes to eventFor beside it.
	auto participant = remote.participant;
	remotes.push_back(std::move(remote));
	return eventFor(&RoomDelegate::onParticipantConnected, e, participant);
}

Dispatch Room::Impl::participantDisconnected(const proto::ParticipantDisconnected &m)
{
	auto it = std::find_if(remotes.begin(), remotes.end(),
			       [&](const Remote &r) { return r.participant->identity() == m.participant_identity(); });
	if (it == remotes.end())
		return nullptr;
	// Streams are closed first, while the participant's tracks and their handles are still held.
	closeStreams(m.participant_identity(), {});
	// A second reference, because erase destroys the Remote while the event still points to the
	// participant.
	auto participant = it->participant;
	// Its handles in the order a room lets go of them: tracks, publications,
	// the participant.
	it->tracks.clear();
	it->publications.clear();
	it->handle.reset();
	remotes.erase(it);
	ParticipantDisconnectedEvent e;
	e.participant = participant.get();
	e.reason = toReason(m.disconnect_reason());
	return eventFor(&RoomDelegate::onParticipantDisconnected, e, participant);
}

Dispatch Room::Impl::trackSubscribed(const proto::TrackSubscribed &m, engine::Handles &handles)
{
	return forRemote(m, [&](Remote &remote, const proto::TrackSubscribed &) {
		const auto &info = m.track().info();
		// Null when no publication with this sid is known; the track is recorded and the event
		// raised all the same.
		auto publication = remote.participant->trackPublication(info.sid());
		if (publication)
			publication->markSubscribed(true);
		// A first subscription creates the entry here. Handle and track are both in place before
		// openStreamsOf and keepDisabled are called.
		auto &entry = remote.tracks[info.sid()];
		// A repeated subscription replaces the old track.
		entry.handle = handles.claim(m.track().handle().id());
		entry.track = std::make_shared<RemoteTrack>(info.sid(), info.name(), toKind(info.kind()));
		auto track = entry.track;
		openStreamsOf(m.participant_identity());
		keepDisabled(remote, info.sid());
		return detail::trackEvent(&RoomDelegate::onTrackSubscribed, remote.participant, publication, track);
	});
}

Dispatch Room::Impl::trackUnsubscribed(const proto::TrackUnsubscribed &m)
{
	return forRemote(m, [&](Remote &remote, const proto::TrackUnsubscribed &) {
		// Stays null for a track that was not held; the event goes out even so, and the
		// publication's flag is cleared.
		std::shared_ptr<RemoteTrack> track;
		auto it = remote.tracks.find(m.track_sid());
		if (it != remote.tracks.end()) {
			track = it->second.track;
			closeStreams(m.participant_identity(), m.track_sid());
			// Erasing lets go of the entry's handle, so the streams are closed before it; `track`
			// keeps the record alive for the event.
			remote.tracks.erase(it);
		}
		auto publication = remote.participant->trackPublication(m.track_sid());
		if (publication)
			publication->markSubscribed(false);
		return detail::trackEvent(&RoomDelegate::onTrackUnsubscribed, remote.participant, publication, track);
	});
}

// Publications, mutes, quality, names and metadata of the remote side.
Dispatch Room::Impl::remoteChanged(const proto::RoomEvent &event, engine::Handles &handles)
{
	switch (event.message_case()) {
	case proto::RoomEvent::kTrackPublished:
		return forRemote(event.track_published(), [&](Remote &remote, const auto &m) {
			addPublication(remote, m.publication(), handles);
			auto publication = remote.participant->trackPublication(m.publication().info().sid());
			return detail::publicationEvent(&RoomDelegate::onTrackPublished, remote.participant,
							publication);
		});
	case proto::RoomEvent::kTrackUnpublished:
		return forRemote(event.track_unpublished(), [&](Remote &remote, const auto &m) {
			// The returned pointer keeps the publication alive for the event after it has left the
			// map. For an unknown sid it is null, and the two erases below do nothing.
			auto publication = remote.participant->removePublication(m.publication_sid());
			remote.channels.erase(m.publication_sid());
			remote.publications.erase(m.publication_sid());
			return detail::publicationEvent(&RoomDelegate::onTrackUnpublished, remote.participant,
							publication);
		});
	case proto::RoomEvent::kTrackMuted:
		return muteEvent(event.track_muted(), true);
	case proto::RoomEvent::kTrackUnmuted:
		return muteEvent(event.track_unmuted(), false);
	case proto::RoomEvent::kConnectionQualityChanged:
		return forRemote(event.connection_quality_changed(), [&](Remote &remote, const auto &m) {
			ConnectionQualityChangedEvent e;
			e.participant = remote.participant.get();
			// The cast relies on both enums numbering the qualities alike.
			e.quality = static_cast<ConnectionQuality>(m.quality());
			return eventFor(&RoomDelegate::onConnectionQualityChanged, e, remote.participant);
		});
	case proto::RoomEvent::kParticipantMetadataChanged:
		return forRemote(event.participant_metadata_changed(), [&](Remote &remote, const auto &m) {
			// The old metadata is read into the event before setMetadata overwrites it: a change
			// from "a" to "b" reports "a" and "b", while the other order would report "b" twice.
			// The name below is handled the same way.
			ParticipantMetadataChangedEvent e{remote.participant.get(), remote.participant->metadata(),
							  m.metadata()};
			remote.participant->setMetadata(m.metadata());
			return eventFor(&RoomDelegate::onParticipantMetadataChanged, e, remote.participant);
		});
	case proto::RoomEvent::kParticipantNameChanged:
		return forRemote(event.participant_name_changed(), [&](Remote &remote, const auto &m) {
			ParticipantNameChangedEvent e{remote.participant.get(), remote.participant->name(), m.name()};
			remote.participant->setName(m.name());
			return eventFor(&RoomDelegate::onParticipantNameChanged, e, remote.participant);
		});
	// An event of another type changes nothing and reports nothing.
	default:
		return nullptr;
	}
}

// Needs the mutex held, as apply does, because the cases change remotes and metadata. Joins,
// subscriptions and events of the room itself are handled here; the rest goes on to remoteChanged.
Dispatch Room::Impl::applyLocked(const proto::RoomEvent &event, engine::Handles &handles)
{
	switch (event.message_case()) {
	case proto::RoomEvent::kParticipantConnected:
		return participantConnected(event.participant_connected(), handles);
	case proto::RoomEvent::kParticipantDisconnected:
		return participantDisconnected(event.participant_disconnected());
	case proto::RoomEvent::kTrackSubscribed:
		return trackSubscribed(event.track_subscribed(), handles);
	case proto::RoomEvent::kTrackUnsubscribed:
		return trackUnsubscribed(event.track_unsubscribed());
	case proto::RoomEvent::kTrackSubscriptionFailed: {
		const auto &m = event.track_subscription_failed();
		// Looked up directly instead of through forRemote, so that the failure is reported even
		// when the participant is unknown; e.participant is then null.
		Remote *remote = findRemote(m.participant_identity());
		auto participant = remote ? remote->participant : nullptr;
		TrackSubscriptionFailedEvent e;
		e.participant = participant.get();
		e.track_sid = m.track_sid();
		e.error = m.error();
		return eventFor(&RoomDelegate::onTrackSubscriptionFailed, e, participant);
	}
	case proto::RoomEvent::kRoomMetadataChanged: {
		RoomMetadataChangedEvent e;
		e.old_metadata = metadata;
		metadata = event.room_metadata_changed().metadata();
		e.new_metadata = metadata;
		return eventFor(&RoomDelegate::onRoomMetadataChanged, e);
	}
	case proto::RoomEvent::kConnectionStateChanged: {
		ConnectionStateChangedEvent e;
		e.state = static_cast<ConnectionState>(event.connection_state_changed().state());
		return eventFor(&RoomDelegate::onConnectionStateChanged, e);
	}
	// The model is left as it is here; just the reason is translated and reported.
	case proto::RoomEvent::kDisconnected: {
		DisconnectedEvent e;
		e.reason = toReason(event.disconnected().reason());
		return eventFor(&RoomDelegate::onDisconnected, e);
	}
	case proto::RoomEvent::kReconnecting:
		return eventFor(&RoomDelegate::onReconnecting, ReconnectingEvent{});
	case proto::RoomEvent::kReconnected:
		return eventFor(&RoomDelegate::onReconnected, ReconnectedEvent{});
	case proto::RoomEvent::kEos:
		return eventFor(&RoomDelegate::onRoomEos, RoomEosEvent{});
	default:
		return remoteChanged(event, handles);
	}
}

} // namespace livekit
