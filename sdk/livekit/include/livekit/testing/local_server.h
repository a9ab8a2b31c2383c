// The stand-in's in-process LiveKit server: tests and demos play the remote
// side of a meeting with it. Not part of the real SDK's interface.
#pragma once

#include <livekit/livekit.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace livekit::testing {

struct RoomConfig {
	std::string url;                 // what Room::connect must be given
	std::vector<std::string> tokens; // tokens admitted; empty admits none
	std::string name;                // the room's name as Room::name() reports it
	std::string metadata;
	std::chrono::milliseconds join_delay{0};
	std::chrono::milliseconds leave_delay{0}; // disconnect() takes this long, as a real leave does
	bool join_fails = false;                  // connect() returns false after the delay
	bool fail_subscriptions = false;          // auto-subscription raises onTrackSubscriptionFailed instead
};

struct JoinRecord {
	std::string url;
	std::string token;
	bool auto_subscribe = false;
	bool admitted = false;
};

// One room of the local server, with every client Room joined to it.
class ServerRoom {
public:
	virtual ~ServerRoom() = default;

	virtual const RoomConfig &config() const = 0;

	// The remote side. Each change raises the matching delegate events on
	// every joined client. As on a real server, track names may be empty or
	// repeated; every call below that takes a `track` accepts its sid, or a
	// name, which means the participant's first track of that name.
	virtual void addParticipant(const std::string &identity, const std::string &name) = 0;
	virtual void removeParticipant(const std::string &identity) = 0;
	virtual void renameParticipant(const std::string &identity, const std::string &name) = 0;
	// Returns the publication's sid.
	virtual std::string publishTrack(const std::string &identity, TrackKind kind, const std::string &track_name,
					 TrackSource source = TrackSource::SOURCE_UNKNOWN) = 0;
	virtual void unpublishTrack(const std::string &identity, const std::string &track) = 0;
	virtual void setTrackMuted(const std::string &identity, const std::string &track, bool muted) = 0;
	// A new name for a publication; its sid stays. Raises no event: clients
	// see it in the publication's record.
	virtual void renameTrack(const std::string &identity, const std::string &track, const std::string &name) = 0;
	// Raises onConnectionQualityChanged for the participant on every client.
	virtual void setConnectionQuality(const std::string &identity, ConnectionQuality quality) = 0;
	virtual void setMetadata(const std::string &metadata) = 0;
	// Ends the room from the server's side: every client gets onDisconnected.
	virtual void endRoom(DisconnectReason reason = DisconnectReason::RoomDeleted) = 0;
	virtual void raiseReconnecting() = 0;
	virtual void raiseReconnected() = 0;
	// A failed subscription for a published track, raised on demand.
	virtual void failSubscription(const std::string &identity, const std::string &track,
				      const std::string &error) = 0;

	// Media pushed by the caller into every client stream installed for the track.
	virtual void pushVideoFrame(const std::string &identity, const std::string &track, VideoFrame frame,
				    std::int64_t timestamp_us) = 0;
	virtual void pushAudioFrame(const std::string &identity, const std::string &track, AudioFrame frame) = 0;

	// Built-in generators, running on a thread of the server until stopped or
	// the track is unpublished. The pattern is colour bars (see README) moving
	// one column a frame; the tone is a 16-bit sine in 10 ms frames.
	virtual void startTestPattern(const std::string &identity, const std::string &track, int width, int height,
				      int fps) = 0;
	virtual void startTone(const std::string &identity, const std::string &track, double frequency_hz, int channels,
			       int sample_rate = 48000) = 0;
	virtual void stopGenerator(const std::string &identity, const std::string &track) = 0;

	// Observation.
	virtual std::vector<JoinRecord> joins() const = 0;
	virtual int joinedClients() const = 0; // clients joined and not yet left or destroyed
	virtual std::vector<DisconnectReason> clientDisconnects() const = 0; // one per disconnect() call
	virtual int clientsDestroyed() const = 0;                            // joined clients whose Room was destroyed
	virtual bool hasVideoCallback(const std::string &identity, const std::string &track) const = 0;
	virtual bool hasAudioCallback(const std::string &identity, const std::string &track) const = 0;
	// Whether a client disabled the track (RemoteTrackPublication::setEnabled),
	// and the quality a client last asked for (-1: none asked).
	virtual bool trackDisabled(const std::string &identity, const std::string &track) const = 0;
	virtual int videoQualityAsked(const std::string &identity, const std::string &track) const = 0;
	virtual std::uint64_t videoFramesDelivered() const = 0; // callback calls, all clients
	virtual std::uint64_t audioFramesDelivered() const = 0;
};

// Registers a room at config.url, replacing one registered there before.
std::shared_ptr<ServerRoom> registerRoom(const RoomConfig &config);
void unregisterRoom(const std::string &url);
std::shared_ptr<ServerRoom> findRoom(const std::string &url);
// Drops every room, including those a scenario file created, and makes the
// SDK usable again.
void resetServer();
// Makes livekit::unusable() answer as an engine that has failed would.
void setUnusable(bool unusable);

// Loads a scenario (format in the README). On a malformed text it returns
// false, loads nothing, and puts "line L, column C: reason" into error.
bool loadScenario(const std::string &json_text, std::string *error);
// Reads the file and loads it as loadScenario does; error may be null. This
// is what initialize() does with LIVEKIT_STANDIN_SCENARIO.
bool loadScenarioFile(const std::string &path, std::string *error);

// A frame of the test pattern as the generator makes it: frame number n,
// packed RGBA, width x height x 4 bytes.
VideoFrame makeTestPatternFrame(int width, int height, std::uint64_t n);

// The test pattern's colour at column x of a frame of the given width, for
// frame number n since the generator started, as 0xRRGGBBAA (alpha 255).
std::uint32_t testPatternColour(int x, int width, std::uint64_t n);

} // namespace livekit::testing
