// The interface's enumerations, in one place: records, frames, the room and
// its events share them.
#pragma once

#include <cstdint>

namespace livekit {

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

// The simulcast layer a subscriber asks for.
enum class VideoQuality : std::int32_t {
	Low = 0,
	Medium = 1,
	High = 2,
};

enum class VideoBufferType : std::int32_t {
	RGBA = 0,
	ABGR = 1,
	ARGB = 2,
	BGRA = 3,
	RGB24 = 4,
	I420 = 5,
};

enum class EncryptionType : std::int32_t {
	None = 0,
	Gcm = 1,
	Custom = 2,
};

} // namespace livekit
