// The local server's room.
#pragma once

#include "generator.h"
#include "internal.h"

#include <chrono>

namespace livekit::detail {

// One room of the local server. Tests change it through the ServerRoom interface, clients come in
// through the client* calls, and each change is made and passed to clients_ under mutex_, so all
// clients see the changes in the same order. Frames take the same way, from a test or from a
// generator's tick. Methods that take mutex_ must not call each other while holding it.
class ServerRoomImpl final : public testing::ServerRoom {
public:
	explicit ServerRoomImpl(testing::RoomConfig config);
	~ServerRoomImpl() override;

	// Returns a reference without locking, which works because config_ is const; it is valid as
	// long as the room is.
	const testing::RoomConfig &config() const override { return config_; }

	void addParticipant(const std::string &identity, const std::string &name) override;
	void removeParticipant(const std::string &identity) override;
	void renameParticipant(const std::string &identity, const std::string &name) override;
	// Returns the new track's sid, or an empty string if there is no such participant.
	std::string publishTrack(const std::string &identity, TrackKind kind, const std::string &track_name,
				 TrackSource source) override;
	void unpublishTrack(const std::string &identity, const std::string &track) override;
	void setTrackMuted(const std::string &identity, const std::string &track, bool muted) override;
	void renameTrack(const std::string &identity, const std::string &track, const std::string &name) override;
	void setConnectionQuality(const std::string &identity, ConnectionQuality quality) override;
	void setMetadata(const std::string &metadata) override;
	void endRoom(DisconnectReason reason) override;
	void raiseReconnecting() override;
	void raiseReconnected() override;
	void failSubscription(const std::string &identity, const std::string &track, const std::string &error) override;

	// The frame is dropped if the track is unknown, muted or not video.
	void pushVideoFrame(const std::string &identity, const std::string &track, VideoFrame frame,
			    std::int64_t timestamp_us) override;
	void pushAudioFrame(const std::string &identity, const std::string &track, AudioFrame frame) override;

	// Replaces a generator already running for the track, and does nothing for an unknown track or
	// impossible values.
	void startTestPattern(const std::string &identity, const std::string &track, int width, int height,
			      int fps) override;
	void startTone(const std::string &identity, const std::string &track, double frequency_hz, int channels,
		       int sample_rate) override;
	// Takes a name or a sid; for a track already unpublished only the sid works.
	void stopGenerator(const std::string &identity, const std::string &track) override;

	std::vector<testing::JoinRecord> joins() const override;
	int joinedClients() const override;
	std::vector<DisconnectReason> clientDisconnects() const override;
	int clientsDestroyed() const override;
	bool hasVideoCallback(const std::string &identity, const std::string &track) const override;
	bool hasAudioCallback(const std::string &identity, const std::string &track) const override;
	bool trackDisabled(const std::string &identity, const std::string &track) const override;
	// The highest quality among the known clients, -1 if there are none.
	int videoQualityAsked(const std::string &identity, const std::string &track) const override;
	std::uint64_t videoFramesDelivered() const override;
	std::uint64_t audioFramesDelivered() const override;

	// Shared frames, handed to every client stream of the track.
	void deliverVideo(const std::string &identity, const std::string &track,
			  std::shared_ptr<const VideoFrame> frame, std::int64_t timestamp_us);
	void deliverAudio(const std::string &identity, const std::string &track,
			  std::shared_ptr<const AudioFrame> frame);
	// Must be called without mutex_, as a tick in progress may need it to finish.
	void stopGenerators();

	// The client side of a join; see Room::connect.
	bool clientJoining(const std::shared_ptr<Room::Impl> &client, const std::string &url, const std::string &token,
			   bool auto_subscribe);
	// Ends an attempt that clientJoining admitted; the client is not counted as known.
	void clientJoinFailed(const std::shared_ptr<Room::Impl> &client);
	// False if the client was dropped during the delay or could not complete; it is then no longer
	// listed.
	bool clientJoined(const std::shared_ptr<Room::Impl> &client);
	// Returns whether the client was joined until now.
	bool clientLeaves(const std::shared_ptr<Room::Impl> &client, DisconnectReason reason);
	void clientDestroyed(const std::shared_ptr<Room::Impl> &client);

private:
	// A participant as the server holds it; clients get copies of these values.
	struct Remote {
		std::string sid;
		std::string identity;
		std::string name;
		std::vector<TrackInfo> tracks;
	};

	// Null if there is none. Caller holds mutex_.
	Remote *findRemote(const std::string &identity);
	// By sid, else the first of that name. Caller holds mutex_.
	TrackInfo *findTrack(const std::string &identity, const std::string &track);
	// The sid `track` stands for, empty for none.
	std::string sidOf(const std::string &identity, const std::string &track) const;
	// Whether a client joined once and not destroyed has it.
	bool anyKnownClient(const std::function<bool(const Room::Impl &)> &has) const;
	// Called without either lock; the generator it replaces ends here.
	void startGenerator(const TrackKey &key, std::unique_ptr<Generator> generator);

	const testing::RoomConfig config_;
	// Shared with each frame item, so the counters live on while an item still refers to them.
	const std::shared_ptr<DeliveryStats> stats_ = std::make_shared<DeliveryStats>();

	// Guards the members from here to destroyed_.
	mutable std::mutex mutex_;
	// Starts as the configured metadata; setMetadata changes this one only.
	std::string metadata_;
	// In the order they were added, which is the order a joining client is given.
	std::vector<Remote> remotes_;
	std::vector<std::shared_ptr<Room::Impl>> clients_; // joining or joined
	std::vector<std::weak_ptr<Room::Impl>> known_;     // joined once and not destroyed
	// Refused attempts included.
	std::vector<testing::JoinRecord> joins_;
	// One entry per clientLeaves call; endRoom adds none.
	std::vector<DisconnectReason> disconnects_;
	// Counts clients erased from known_ by clientDestroyed.
	int destroyed_ = 0;

	// Own lock: a generator's tick takes mutex_, so generators are stopped
	// (joined) with neither lock held.
	std::mutex generators_mutex_;
	// Keyed by identity and sid, at most one per track.
	std::map<TrackKey, std::unique_ptr<Generator>> generators_;
};

} // namespace livekit::detail
