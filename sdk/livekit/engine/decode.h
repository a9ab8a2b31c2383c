// The engine's records as the interface's, for the join and the events.
#pragma once

#include "engine.h"

namespace livekit {

TrackKind toKind(engine::proto::TrackKind kind);
DisconnectReason toReason(int reason);
std::shared_ptr<RemoteParticipant> makeParticipant(const engine::proto::ParticipantInfo &info);

} // namespace livekit
