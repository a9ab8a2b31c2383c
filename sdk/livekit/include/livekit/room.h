// A room: joined and left, its participants read, its tracks' frames
// received through callbacks.
#pragma once

#include <livekit/media.h>
#include <livekit/participants.h>
#include <livekit/room_delegate.h>
#include <livekit/room_options.h>

#include <memory>
#include <string>
#include <vector>

namespace livekit {

class Room {
public:
	Room();
	// Works without a prior disconnect(). Stops the room's threads and waits
	// for running handlers and frame callbacks: none runs after it returns.
	~Room();
	Room(const Room &) = delete;
	Room &operator=(const Room &) = delete;

	// Never waits for a handler. After setDelegate(nullptr) returns, no new
	// event reaches the old delegate; one already running may finish.
	void setDelegate(RoomDelegate *delegate);

	// Blocks until the join has succeeded or failed. Never runs a handler on
	// the calling thread and never waits for one. After true, the remote
	// participants can be read at once.
	bool connect(const std::string &url, const std::string &token, const RoomOptions &options);
	bool disconnect(DisconnectReason reason);

	std::string name() const;
	std::string metadata() const;
	std::vector<std::weak_ptr<RemoteParticipant>> remoteParticipants() const;
	std::weak_ptr<RemoteParticipant> remoteParticipant(const std::string &identity) const;

	// Frames come on a media thread of the room, one per installed track.
	// A track is named by its publication's sid.
	void setOnVideoFrameCallback(const std::string &participant_identity, const std::string &track_sid,
				     VideoFrameCallback callback, const VideoStream::Options &options);
	void setOnAudioFrameCallback(const std::string &participant_identity, const std::string &track_sid,
				     AudioFrameCallback callback, const AudioStream::Options &options);
	// After these return, no callback for the track runs and none will start.
	void clearOnVideoFrameCallback(const std::string &participant_identity, const std::string &track_sid);
	void clearOnAudioFrameCallback(const std::string &participant_identity, const std::string &track_sid);

	struct Impl;

private:
	std::shared_ptr<Impl> impl_;
};

} // namespace livekit
