// The subset of the LiveKit client SDK's C++ interface that the nerla-livekit
// plug-in calls. Two backends implement it: the stand-in (in-process server for
// deterministic tests) and the one over LiveKit's own engine (engine/). See
// sdk/livekit/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace livekit {

enum class LogLevel : int {
	Trace = 0,
	Debug = 1,
	Info = 2,
	Warn = 3,
	Error = 4,
};

// Starts the SDK. The stand-in loads the scenario file named by the
// environment variable LIVEKIT_STANDIN_SCENARIO here, if one is set.
bool initialize(const LogLevel &level);
void shutdown();
// Every join and leave still waiting for its answer gives up at once, and
// those begun later do not wait: for a process about to unload the SDK,
// whose quit must not wait for the network. What answers later is finished
// and left by the SDK itself. Returns how many waits were cut short.
std::size_t stopWaiting();
// True once no room can be joined until the process restarts: LiveKit's
// engine has failed.
bool unusable();

enum class TrackKind : std::int32_t {
	KIND_UNKNOWN = 0,
	KIND_AUDIO = 1,
	KIND_VIDEO = 2,
};

// Numbering of the LiveKit protocol.
enum class DisconnectReason : std::int32_t {
	UnknownReason = 0,
	ClientInitiated = 1,
	DuplicateIdentity = 2,
	ServerShutdown = 3,
	ParticipantRemoved = 4,
	RoomDeleted = 5,
	StateMismatch = 6,
	JoinFailure = 7,
};

enum class ConnectionState : std::int32_t {
	Disconnected = 0,
	Connected = 1,
	Reconnecting = 2,
};

enum class ConnectionQuality : std::int32_t {
	Poor = 0,
	Good = 1,
	Excellent = 2,
	Lost = 3,
};

// What a publication is, in the LiveKit protocol's numbering.
enum class TrackSource : std::int32_t {
	SOURCE_UNKNOWN = 0,
	SOURCE_CAMERA = 1,
	SOURCE_MICROPHONE = 2,
	SOURCE_SCREENSHARE = 3,
	SOURCE_SCREENSHARE_AUDIO = 4,
};

// The sid identifies a publication in its room; names may be empty or
// repeated (browser guests publish every track unnamed).
class TrackPublication {
public:
	TrackPublication(std::string sid, std::string name, TrackKind kind,
			 TrackSource source = TrackSource::SOURCE_UNKNOWN);
	virtual ~TrackPublication();
	std::string sid() const;
	std::string name() const;
	TrackKind kind() const;
	TrackSource source() const;
	bool muted() const;
	bool subscribed() const;

	// Backend internals, kept current by the backend.
	void setName(std::string name);
	void setMuted(bool muted);
	void markSubscribed(bool subscribed);

private:
	struct State;
	std::unique_ptr<State> state_;
};

// The simulcast layer a subscriber asks for.
enum class VideoQuality : std::int32_t {
	Low = 0,
	Medium = 1,
	High = 2,
};

class RemoteTrackPublication : public TrackPublication {
public:
	using TrackPublication::TrackPublication;

	// Requests to the server, answered by events (onTrackSubscribed,
	// onTrackUnsubscribed). None waits for the network. Without a room
	// behind the publication (it has left) they do nothing.
	void setSubscribed(bool subscribed);
	// A subscribed track that is not enabled stays subscribed but receives
	// nothing.
	void setEnabled(bool enabled);
	void setVideoQuality(VideoQuality quality);

	// Backend internals: what the requests above do.
	struct Requests {
		std::function<void(bool)> subscribe;
		std::function<void(bool)> enable;
		std::function<void(VideoQuality)> quality;
	};
	void setRequests(Requests requests);

private:
	std::mutex requests_mutex_;
	Requests requests_;
};

class Track {
public:
	Track(std::string sid, std::string name, TrackKind kind);
	virtual ~Track();
	const std::string &sid() const { return sid_; }
	const std::string &name() const { return name_; }
	TrackKind kind() const { return kind_; }

private:
	std::string sid_;
	std::string name_;
	TrackKind kind_;
};

class RemoteTrack : public Track {
public:
	using Track::Track;
};

class Participant {
public:
	Participant(std::string sid, std::string identity, std::string name);
	virtual ~Participant();
	std::string sid() const;
	std::string identity() const;
	std::string name() const;
	std::string metadata() const;

	// Stand-in internals, written by the local server.
	void setName(std::string name);
	void setMetadata(std::string metadata);

private:
	struct State;
	std::unique_ptr<State> state_;
};

class RemoteParticipant : public Participant {
public:
	// Pairs of track sid and publication, in the order of publication. Not
	// keyed by sid: real sids are random text.
	using PublicationMap = std::vector<std::pair<std::string, std::shared_ptr<RemoteTrackPublication>>>;

	RemoteParticipant(std::string sid, std::string identity, std::string name);
	~RemoteParticipant() override;

	// A snapshot in publication order: the remote side may publish and
	// unpublish at any time.
	PublicationMap trackPublications() const;
	std::shared_ptr<RemoteTrackPublication> trackPublication(const std::string &sid) const;

	// Backend internals. A publication of a sid already present replaces it
	// in place.
	void addPublication(std::shared_ptr<RemoteTrackPublication> publication);
	std::shared_ptr<RemoteTrackPublication> removePublication(const std::string &sid);

private:
	struct Publications;
	std::unique_ptr<Publications> publications_;
};

class LocalParticipant : public Participant {
public:
	using Participant::Participant;
};

enum class VideoBufferType : std::int32_t {
	RGBA = 0,
	ABGR = 1,
	ARGB = 2,
	BGRA = 3,
	RGB24 = 4,
	I420 = 5,
};

class VideoFrame {
public:
	VideoFrame();
	VideoFrame(int width, int height, VideoBufferType type, std::vector<std::uint8_t> data);
	// A frame over a buffer it does not own: the engine's decoded picture,
	// valid for the duration of the frame callback only.
	VideoFrame(int width, int height, VideoBufferType type, const std::uint8_t *data, std::size_t size);
	int width() const { return width_; }
	int height() const { return height_; }
	VideoBufferType type() const { return type_; }
	const std::uint8_t *data() const { return view_ ? view_ : data_.data(); }
	std::size_t dataSize() const { return view_ ? view_size_ : data_.size(); }

private:
	int width_ = 0;
	int height_ = 0;
	VideoBufferType type_ = VideoBufferType::RGBA;
	std::vector<std::uint8_t> data_;
	const std::uint8_t *view_ = nullptr;
	std::size_t view_size_ = 0;
};

class AudioFrame {
public:
	AudioFrame();
	AudioFrame(std::vector<std::int16_t> data, int sample_rate, int num_channels, int samples_per_channel);
	const std::vector<std::int16_t> &data() const { return data_; }
	int sampleRate() const { return sample_rate_; }
	int numChannels() const { return num_channels_; }
	int samplesPerChannel() const { return samples_per_channel_; }

private:
	std::vector<std::int16_t> data_;
	int sample_rate_ = 0;
	int num_channels_ = 0;
	int samples_per_channel_ = 0;
};

struct VideoStream {
	struct Options {
		// Frames kept for a slow consumer; the oldest is dropped beyond it.
		// 0 means the SDK's default.
		std::size_t capacity = 0;
		VideoBufferType format = VideoBufferType::RGBA;
	};
};

struct AudioStream {
	struct Options {
		std::size_t capacity = 0;
		std::string noise_cancellation_module;
		std::string noise_cancellation_options_json;
	};
};

using VideoFrameCallback = std::function<void(const VideoFrame &frame, std::int64_t timestamp_us)>;
using AudioFrameCallback = std::function<void(const AudioFrame &frame)>;

struct IceServer {
	std::string url;
	std::string username;
	std::string credential;
};

struct RtcConfig {
	std::vector<IceServer> ice_servers;
};

enum class EncryptionType : std::int32_t {
	None = 0,
	Gcm = 1,
	Custom = 2,
};

struct E2EEOptions {
	EncryptionType encryption_type = EncryptionType::Gcm;
	std::string shared_key;
};

struct RoomOptions {
	bool auto_subscribe = true;
	bool dynacast = false;
	std::optional<E2EEOptions> encryption;
	std::optional<RtcConfig> rtc_config;
};

class Room;

// Event records. Plain pointers to participants are valid for the duration
// of the handler call only. Records of the same fields share them.
struct TrackSidEvent {
	std::string track_sid;
};
struct RemoteTrackPublicationEvent {
	std::shared_ptr<RemoteTrackPublication> publication;
	RemoteParticipant *participant = nullptr;
};
struct RemoteTrackEvent {
	std::shared_ptr<RemoteTrack> track;
	std::shared_ptr<RemoteTrackPublication> publication;
	RemoteParticipant *participant = nullptr;
};
struct TrackMuteEvent {
	Participant *participant = nullptr;
	std::shared_ptr<TrackPublication> publication;
};
struct DataStreamEvent {
	std::string participant_identity;
	std::string stream_id;
};
struct DataTrackEvent {
	RemoteParticipant *participant = nullptr;
	std::string track_sid;
};

struct ParticipantConnectedEvent {
	RemoteParticipant *participant = nullptr;
};
struct ParticipantDisconnectedEvent {
	RemoteParticipant *participant = nullptr;
	DisconnectReason reason = DisconnectReason::UnknownReason;
};
struct LocalTrackPublishedEvent : TrackSidEvent {};
struct LocalTrackUnpublishedEvent : TrackSidEvent {};
struct LocalTrackSubscribedEvent : TrackSidEvent {};
struct TrackPublishedEvent : RemoteTrackPublicationEvent {};
struct TrackUnpublishedEvent : RemoteTrackPublicationEvent {};
struct TrackSubscribedEvent : RemoteTrackEvent {};
struct TrackUnsubscribedEvent : RemoteTrackEvent {};
struct TrackSubscriptionFailedEvent {
	RemoteParticipant *participant = nullptr;
	std::string track_sid;
	std::string error;
};
struct TrackMutedEvent : TrackMuteEvent {};
struct TrackUnmutedEvent : TrackMuteEvent {};
struct ActiveSpeakersChangedEvent {
	std::vector<Participant *> speakers;
};
struct RoomMetadataChangedEvent {
	std::string old_metadata;
	std::string new_metadata;
};
struct RoomSidChangedEvent {
	std::string sid;
};
struct RoomUpdatedEvent {
	std::string name;
	std::string metadata;
};
struct RoomMovedEvent {
	std::string room_name;
};
struct ParticipantMetadataChangedEvent {
	Participant *participant = nullptr;
	std::string old_metadata;
	std::string new_metadata;
};
struct ParticipantNameChangedEvent {
	Participant *participant = nullptr;
	std::string old_name;
	std::string new_name;
};
struct ParticipantAttributesChangedEvent {
	Participant *participant = nullptr;
	std::map<std::string, std::string> changed_attributes;
};
struct ParticipantEncryptionStatusChangedEvent {
	Participant *participant = nullptr;
	bool is_encrypted = false;
};
struct ConnectionQualityChangedEvent {
	Participant *participant = nullptr;
	ConnectionQuality quality = ConnectionQuality::Good;
};
struct ConnectionStateChangedEvent {
	ConnectionState state = ConnectionState::Disconnected;
};
struct DisconnectedEvent {
	DisconnectReason reason = DisconnectReason::UnknownReason;
};
struct ReconnectingEvent {};
struct ReconnectedEvent {};
struct TokenRefreshedEvent {
	std::string token;
};
struct E2eeStateChangedEvent {
	Participant *participant = nullptr;
	std::int32_t state = 0;
};
struct RoomEosEvent {};
struct UserDataPacketEvent {
	RemoteParticipant *participant = nullptr;
	std::vector<std::uint8_t> data;
	std::string topic;
};
struct SipDtmfReceivedEvent {
	RemoteParticipant *participant = nullptr;
	int code = 0;
	std::string digit;
};
struct DataStreamHeaderReceivedEvent : DataStreamEvent {};
struct DataStreamChunkReceivedEvent : DataStreamEvent {
	std::vector<std::uint8_t> content;
};
struct DataStreamTrailerReceivedEvent : DataStreamEvent {};
struct DataChannelBufferedAmountLowThresholdChangedEvent {
	std::uint64_t threshold = 0;
};
struct ByteStreamOpenedEvent : DataStreamEvent {};
struct TextStreamOpenedEvent : DataStreamEvent {};
struct DataTrackPublishedEvent : DataTrackEvent {};
struct DataTrackUnpublishedEvent : DataTrackEvent {};
struct ParticipantsUpdatedEvent {
	std::vector<Participant *> participants;
};

// Receives a room's events on the room's own event thread, one at a time and
// in the order they were raised; never on the thread that calls
// Room::connect or Room::setDelegate. Every operation does nothing by default.
class RoomDelegate {
public:
	virtual ~RoomDelegate() = default;
	virtual void onParticipantConnected(Room &, const ParticipantConnectedEvent &) {}
	virtual void onParticipantDisconnected(Room &, const ParticipantDisconnectedEvent &) {}
	virtual void onLocalTrackPublished(Room &, const LocalTrackPublishedEvent &) {}
	virtual void onLocalTrackUnpublished(Room &, const LocalTrackUnpublishedEvent &) {}
	virtual void onLocalTrackSubscribed(Room &, const LocalTrackSubscribedEvent &) {}
	virtual void onTrackPublished(Room &, const TrackPublishedEvent &) {}
	virtual void onTrackUnpublished(Room &, const TrackUnpublishedEvent &) {}
	virtual void onTrackSubscribed(Room &, const TrackSubscribedEvent &) {}
	virtual void onTrackUnsubscribed(Room &, const TrackUnsubscribedEvent &) {}
	virtual void onTrackSubscriptionFailed(Room &, const TrackSubscriptionFailedEvent &) {}
	virtual void onTrackMuted(Room &, const TrackMutedEvent &) {}
	virtual void onTrackUnmuted(Room &, const TrackUnmutedEvent &) {}
	virtual void onActiveSpeakersChanged(Room &, const ActiveSpeakersChangedEvent &) {}
	virtual void onRoomMetadataChanged(Room &, const RoomMetadataChangedEvent &) {}
	virtual void onRoomSidChanged(Room &, const RoomSidChangedEvent &) {}
	virtual void onRoomUpdated(Room &, const RoomUpdatedEvent &) {}
	virtual void onRoomMoved(Room &, const RoomMovedEvent &) {}
	virtual void onParticipantMetadataChanged(Room &, const ParticipantMetadataChangedEvent &) {}
	virtual void onParticipantNameChanged(Room &, const ParticipantNameChangedEvent &) {}
	virtual void onParticipantAttributesChanged(Room &, const ParticipantAttributesChangedEvent &) {}
	virtual void onParticipantEncryptionStatusChanged(Room &, const ParticipantEncryptionStatusChangedEvent &) {}
	virtual void onConnectionQualityChanged(Room &, const ConnectionQualityChangedEvent &) {}
	virtual void onConnectionStateChanged(Room &, const ConnectionStateChangedEvent &) {}
	virtual void onDisconnected(Room &, const DisconnectedEvent &) {}
	virtual void onReconnecting(Room &, const ReconnectingEvent &) {}
	virtual void onReconnected(Room &, const ReconnectedEvent &) {}
	virtual void onTokenRefreshed(Room &, const TokenRefreshedEvent &) {}
	virtual void onE2eeStateChanged(Room &, const E2eeStateChangedEvent &) {}
	virtual void onRoomEos(Room &, const RoomEosEvent &) {}
	virtual void onUserPacketReceived(Room &, const UserDataPacketEvent &) {}
	virtual void onSipDtmfReceived(Room &, const SipDtmfReceivedEvent &) {}
	virtual void onDataStreamHeaderReceived(Room &, const DataStreamHeaderReceivedEvent &) {}
	virtual void onDataStreamChunkReceived(Room &, const DataStreamChunkReceivedEvent &) {}
	virtual void onDataStreamTrailerReceived(Room &, const DataStreamTrailerReceivedEvent &) {}
	virtual void
	onDataChannelBufferedAmountLowThresholdChanged(Room &,
						       const DataChannelBufferedAmountLowThresholdChangedEvent &)
	{
	}
	virtual void onByteStreamOpened(Room &, const ByteStreamOpenedEvent &) {}
	virtual void onTextStreamOpened(Room &, const TextStreamOpenedEvent &) {}
	virtual void onDataTrackPublished(Room &, const DataTrackPublishedEvent &) {}
	virtual void onDataTrackUnpublished(Room &, const DataTrackUnpublishedEvent &) {}
	virtual void onParticipantsUpdated(Room &, const ParticipantsUpdatedEvent &) {}
};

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
