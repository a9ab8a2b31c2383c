// The local server's room as its clients see it: their joins and leaves,
// what happens to the whole room, and what the tests observe of them.
#include "server_room.h"

#include <algorithm>

namespace livekit::detail {

namespace {

// Compares pointers, not contents, and keeps the order of the others. An absent item is no error,
// so a client that endRoom has already dropped can still be passed in by the calls that follow.
template<typename T>
bool removeFrom(std::vector<std::shared_ptr<T>> &list, const std::shared_ptr<T> &item)
{
	auto it = std::find(list.begin(), list.end(), item);
	if (it == list.end())
		return false;
	list.erase(it);
	return true;
}

} // namespace

std::vector<testing::JoinRecord> ServerRoomImpl::joins() const
{
	return lockedCopy(mutex_, joins_);
}

int ServerRoomImpl::joinedClients() const
{
	// clients_ also holds clients still in their join delay, hence the count by joined() and not
	// by size.
	std::lock_guard<std::mutex> lock(mutex_);
	return static_cast<int>(
		std::count_if(clients_.begin(), clients_.end(), [](const auto &client) { return client->joined(); }));
}

std::vector<DisconnectReason> ServerRoomImpl::clientDisconnects() const
{
	return lockedCopy(mutex_, disconnects_);
}

int ServerRoomImpl::clientsDestroyed() const
{
	return lockedCopy(mutex_, destroyed_);
}

// The lock is held while `has` runs, so `has` must not call anything that takes mutex_, sidOf
// included. Callers therefore resolve the sid first. A client whose weak_ptr has expired is passed
// over.
bool ServerRoomImpl::anyKnownClient(const std::function<bool(const Room::Impl &)> &has) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (const auto &weak : known_)
		if (auto client = weak.lock(); client && has(*client))
			return true;
	return false;
}

bool ServerRoomImpl::hasVideoCallback(const std::string &identity, const std::string &track) const
{
	std::string sid = sidOf(identity, track);
	// A track that is no longer published is not found, so `track` itself is then taken as the
	// sid. A callback that outlived its track can still be asked for that way.
	if (sid.empty())
		sid = track;
	return anyKnownClient([&](const Room::Impl &client) { return client.hasVideo({identity, sid}); });
}

bool ServerRoomImpl::hasAudioCallback(const std::string &identity, const std::string &track) const
{
	std::string sid = sidOf(identity, track);
	if (sid.empty())
		sid = track;
	return anyKnownClient([&](const Room::Impl &client) { return client.hasAudio({identity, sid}); });
}

bool ServerRoomImpl::trackDisabled(const std::string &identity, const std::string &track) const
{
	std::string sid = sidOf(identity, track);
	return anyKnownClient([&](const Room::Impl &client) { return client.disabledTrack({identity, sid}); });
}

int ServerRoomImpl::videoQualityAsked(const std::string &identity, const std::string &track) const
{
	std::string sid = sidOf(identity, track);
	int asked = -1;
	// The visitor returns false on purpose: true would end the search at the first client. Answers
	// of 0 and 2 give 2, and -1 is left when no client is known.
	anyKnownClient([&](const Room::Impl &client) {
		asked = std::max(asked, client.askedQuality({identity, sid}));
		return false;
	});
	return asked;
}

std::uint64_t ServerRoomImpl::videoFramesDelivered() const
{
	// Read without mutex_: the counter is loaded on its own and is no part of the state that
	// mutex_ guards.
	return stats_->video.load();
}

std::uint64_t ServerRoomImpl::audioFramesDelivered() const
{
	return stats_->audio.load();
}

bool ServerRoomImpl::clientJoining(const std::shared_ptr<Room::Impl> &client, const std::string &url,
				   const std::string &token, bool auto_subscribe)
{
	std::lock_guard<std::mutex> lock(mutex_);
	bool admitted = std::find(config_.tokens.begin(), config_.tokens.end(), token) != config_.tokens.end();
	// Recorded before the token decides, so refused attempts show up in joins() too, with admitted
	// false.
	joins_.push_back(testing::JoinRecord{url, token, auto_subscribe, admitted});
	if (!admitted)
		return false;
	// Joined to the server's view from here on, so that whatever happens
	// during the join delay reaches the client once it has joined.
	std::vector<ParticipantInfo> present;
	for (const auto &remote : remotes_)
		present.push_back(ParticipantInfo{remote.sid, remote.identity, remote.name, remote.tracks});
	// The snapshot and the entry in clients_ are made under one lock. A participant added
	// meanwhile is therefore either in `present` or announced through clients_, never both and
	// never neither.
	client->beginJoin(config_, metadata_, present, config_.fail_subscriptions);
	// A client that connects again while still listed must not be listed twice, or it would get
	// each event and frame double.
	if (std::find(clients_.begin(), clients_.end(), client) == clients_.end())
		clients_.push_back(client);
	return true;
}

void ServerRoomImpl::clientJoinFailed(const std::shared_ptr<Room::Impl> &client)
{
	std::lock_guard<std::mutex> lock(mutex_);
	removeFrom(clients_, client);
	client->leave();
}

bool ServerRoomImpl::clientJoined(const std::shared_ptr<Room::Impl> &client)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// The client may have been dropped during its join delay, for instance by endRoom, which
	// empties clients_. The join then fails.
	if (std::find(clients_.begin(), clients_.end(), client) == clients_.end())
		return false;
	if (!client->completeJoin()) {
		removeFrom(clients_, client);
		return false;
	}
	// A client that leaves and joins again is still in known_. A second entry would outlive
	// clientDestroyed, which erases one only.
	bool listed = std::any_of(known_.begin(), known_.end(),
				  [&](const std::weak_ptr<Room::Impl> &weak) { return weak.lock() == client; });
	if (!listed)
		known_.push_back(client);
	return true;
}

bool ServerRoomImpl::clientLeaves(const std::shared_ptr<Room::Impl> &client, DisconnectReason reason)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// Noted even for a client that is not joined: a second disconnect returns false, yet adds its
	// reason.
	disconnects_.push_back(reason);
	// Read before leave(), which ends the joined state.
	bool was_joined = client->joined();
	removeFrom(clients_, client);
	client->leave();
	return was_joined;
}

void ServerRoomImpl::clientDestroyed(const std::shared_ptr<Room::Impl> &client)
{
	std::lock_guard<std::mutex> lock(mutex_);
	removeFrom(clients_, client);
	auto it = std::find_if(known_.begin(), known_.end(),
			       [&](const std::weak_ptr<Room::Impl> &weak) { return weak.lock() == client; });
	// Only a client that completed a join is in known_, so one whose joins all failed is not
	// counted. Erasing the entry keeps a repeated call from counting again.
	if (it != known_.end()) {
		known_.erase(it);
		++destroyed_;
	}
	client->leave();
}

void ServerRoomImpl::setMetadata(const std::string &metadata)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// Stored and passed on under the same lock, so a client joining at this moment gets the new
	// value either from beginJoin or as a change.
	metadata_ = metadata;
	for (auto &client : clients_)
		client->roomMetadata(metadata);
}

void ServerRoomImpl::endRoom(DisconnectReason reason)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto &client : clients_)
			client->roomEnded(reason);
		// Participants, metadata and known_ stay: a later join finds the room as it is, and the
		// clients dropped here still count when destroyed.
		clients_.clear();
	}
	// Outside the block, because a tick may be waiting for mutex_ and stopping waits for that
	// tick.
	stopGenerators();
	logf(LogInfo, "room '%s' ended", config_.name.c_str());
}

void ServerRoomImpl::raiseReconnecting()
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto &client : clients_)
		client->roomReconnecting();
}

void ServerRoomImpl::raiseReconnected()
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto &client : clients_)
		client->roomReconnected();
}

} // namespace livekit::detail
