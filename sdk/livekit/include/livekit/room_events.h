// The records of a room's events, as its delegate receives them.
#pragma once

#include <livekit/enums.h>
#include <livekit/participants.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace livekit {

// Event records. Plain pointers to participants are valid for the duration
// of the handler call only. Records of the same fields share them.
struct TrackSidEvent {
	// Identifies the track by sid alone, because names may be empty or repeated within a room.
	std::string track_sid;
};
struct RemoteTrackPublicationEvent {
	// Shared ownership: a handler that copies this pointer may keep the publication after it
	// returns, which it must not do with the plain participant pointer below.
	std::shared_ptr<RemoteTrackPublication> publication;
	RemoteParticipant *participant = nullptr;
};
struct RemoteTrackEvent {
	// Room::Impl::raiseTrack makes a new RemoteTrack for each event, from the publication's sid,
	// name and kind. Two events about one publication therefore carry different objects, so match
	// tracks by sid and not by pointer.
	std::shared_ptr<RemoteTrack> track;
	std::shared_ptr<RemoteTrackPublication> publication;
	RemoteParticipant *participant = nullptr;
};
struct TrackMuteEvent {
	// Typed as the base class, unlike the remote records above, so a handler that needs a
	// RemoteParticipant has to convert it.
	Participant *participant = nullptr;
	std::shared_ptr<TrackPublication> publication;
};
struct DataStreamEvent {
	// The participant is named by identity text, not by pointer, so a handler may copy both fields
	// and use them later to match the records of one stream.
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
// Adds no fields, but is a type of its own: code that takes a handler's address can tell a
// published track from an unpublished one by the record type.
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
	// Copying the vector copies only the pointers; the participants still may not be used once the
	// handler has returned.
	std::vector<Participant *> speakers;
};
struct RoomMetadataChangedEvent {
	// Old and new values travel together, so a handler can compare them without having kept the
	// previous one.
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
	// A record whose quality was never filled in reads as Good, so whoever raises the event must
	// set this.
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
	// A plain integer, not an enum as in ConnectionStateChangedEvent, so the type does not limit
	// its values.
	std::int32_t state = 0;
};
struct RoomEosEvent {};
struct UserDataPacketEvent {
	RemoteParticipant *participant = nullptr;
	// Raw bytes whose length is size(); zero bytes may occur inside, so do not treat them as a
	// terminated string.
	std::vector<std::uint8_t> data;
	std::string topic;
};
struct SipDtmfReceivedEvent {
	RemoteParticipant *participant = nullptr;
	int code = 0;
	std::string digit;
};
struct DataStreamHeaderReceivedEvent : DataStreamEvent {};
// In aggregate initialisation the base's fields come first: participant_identity, stream_id, then
// content.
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

} // namespace livekit
