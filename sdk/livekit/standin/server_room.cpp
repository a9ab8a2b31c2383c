// The local server's room: its remote participants and their tracks.
#include "server_room.h"

#include <algorithm>

namespace livekit::detail {

// metadata_ is set from config_, not from the parameter, which has been moved from by then. This
// needs config_ to be declared before metadata_.
ServerRoomImpl::ServerRoomImpl(testing::RoomConfig config) : config_(std::move(config)), metadata_(config_.metadata) {}

ServerRoomImpl::~ServerRoomImpl()
{
	// The generators' callbacks use this object, so they are ended while all its members still
	// exist.
	stopGenerators();
}

// The pointer leads into the vector: it holds only under mutex_ and until a participant is added
// or removed.
ServerRoomImpl::Remote *ServerRoomImpl::findRemote(const std::string &identity)
{
	for (auto &remote : remotes_)
		if (remote.identity == identity)
			return &remote;
	return nullptr;
}

TrackInfo *ServerRoomImpl::findTrack(const std::string &identity, const std::string &track)
{
	Remote *remote = findRemote(identity);
	if (!remote)
		return nullptr;
	// All sids are tried before any name, so a track named like another track's sid cannot hide
	// that one.
	for (auto &info : remote->tracks)
		if (info.sid == track)
			return &info;
	for (auto &info : remote->tracks)
		if (info.name == track)
			return &info;
	return nullptr;
}

std::string ServerRoomImpl::sidOf(const std::string &identity, const std::string &track) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	// The cast only reaches the non-const findTrack; nothing is changed. The sid is returned as a
	// copy because the pointer is worthless once the lock is gone. The lock is not recursive, so
	// callers must not hold mutex_.
	const TrackInfo *info = const_cast<ServerRoomImpl *>(this)->findTrack(identity, track);
	return info ? info->sid : std::string();
}

void ServerRoomImpl::addParticipant(const std::string &identity, const std::string &name)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// Identities are unique in a room, which lets the other calls stop at the first match.
	if (findRemote(identity)) {
		logf(LogWarning, "participant '%s' is already in room '%s'", identity.c_str(), config_.name.c_str());
		return;
	}
	remotes_.push_back(Remote{nextSid("PA"), identity, name, {}});
	ParticipantInfo info{remotes_.back().sid, identity, name, {}};
	// Clients still in their join delay are in clients_ too and are told like the others.
	for (auto &client : clients_)
		client->remoteJoined(info);
}

void ServerRoomImpl::removeParticipant(const std::string &identity)
{
	// Outlives both blocks below, so the generators are stopped with neither lock held.
	std::vector<std::unique_ptr<Generator>> stopped;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		auto it = std::find_if(remotes_.begin(), remotes_.end(),
				       [&](const Remote &remote) { return remote.identity == identity; });
		if (it == remotes_.end())
			return;
		// Removed from the room before its generators stop: a tick in between no longer finds the
		// track and sends nothing.
		remotes_.erase(it);
		for (auto &client : clients_)
			client->remoteLeft(identity);
	}
	{
		std::lock_guard<std::mutex> lock(generators_mutex_);
		for (auto it = generators_.begin(); it != generators_.end();) {
			// The key is identity and sid, so this catches the generators of all the participant's
			// tracks.
			if (it->first.first == identity) {
				stopped.push_back(std::move(it->second));
				// Erasing invalidates the iterator; the one returned is the next entry, so only
				// the other branch advances.
				it = generators_.erase(it);
			} else {
				++it;
			}
		}
	}
}

void ServerRoomImpl::renameParticipant(const std::string &identity, const std::string &name)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Remote *remote = findRemote(identity);
	if (!remote)
		return;
	remote->name = name;
	for (auto &client : clients_)
		client->remoteRenamed(identity, name);
}

std::string ServerRoomImpl::publishTrack(const std::string &identity, TrackKind kind, const std::string &track_name,
					 TrackSource source)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Remote *remote = findRemote(identity);
	if (!remote) {
		logf(LogWarning, "cannot publish '%s': no participant '%s'", track_name.c_str(), identity.c_str());
		return {};
	}
	// Names may repeat. Each track gets its own sid, while a reference by name finds the earliest
	// one, so callers that need a certain track should keep the returned sid.
	remote->tracks.push_back(TrackInfo{nextSid("TR"), track_name, kind, false, source});
	TrackInfo track = remote->tracks.back();
	for (auto &client : clients_)
		client->remotePublished(identity, track, config_.fail_subscriptions);
	return track.sid;
}

void ServerRoomImpl::unpublishTrack(const std::string &identity, const std::string &track)
{
	std::string sid;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		Remote *remote = findRemote(identity);
		const TrackInfo *found = findTrack(identity, track);
		if (!remote || !found)
			return;
		// Copied, since erasing the track below leaves `found` dangling.
		sid = found->sid;
		auto it = std::find_if(remote->tracks.begin(), remote->tracks.end(),
				       [&](const TrackInfo &info) { return info.sid == sid; });
		TrackInfo info = *it;
		remote->tracks.erase(it);
		for (auto &client : clients_)
			client->remoteUnpublished(identity, info);
	}
	// By sid, as the name may now stand for another track, and after the block because stopping a
	// generator must not happen under mutex_.
	stopGenerator(identity, sid);
}

void ServerRoomImpl::setTrackMuted(const std::string &identity, const std::string &track, bool muted)
{
	std::lock_guard<std::mutex> lock(mutex_);
	TrackInfo *info = findTrack(identity, track);
	// Setting the state it already has raises no event: muting twice tells the clients once.
	if (!info || info->muted == muted)
		return;
	info->muted = muted;
	for (auto &client : clients_)
		client->remoteMuted(identity, *info, muted);
}

void ServerRoomImpl::renameTrack(const std::string &identity, const std::string &track, const std::string &name)
{
	std::lock_guard<std::mutex> lock(mutex_);
	TrackInfo *info = findTrack(identity, track);
	if (!info)
		return;
	// The sid stays, so a generator running for the track goes on under the new name.
	info->name = name;
	for (auto &client : clients_)
		client->remoteTrackRenamed(identity, *info);
}

void ServerRoomImpl::setConnectionQuality(const std::string &identity, ConnectionQuality quality)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (!findRemote(identity))
		return;
	// Passed on but not stored in the room, so a client that joins later is not told.
	for (auto &client : clients_)
		client->remoteQuality(identity, quality);
}

void ServerRoomImpl::failSubscription(const std::string &identity, const std::string &track_ref,
				      const std::string &error)
{
	std::lock_guard<std::mutex> lock(mutex_);
	TrackInfo *track = findTrack(identity, track_ref);
	if (!track)
		return;
	// Only the clients are told; the room's own track stays published and can still be sent
	// frames.
	for (auto &client : clients_)
		client->remoteSubscriptionFailed(identity, *track, error);
}

} // namespace livekit::detail
