// The subset of the LiveKit client SDK's C++ interface that the nerla-livekit
// plug-in calls: a header a concern beside this one, which brings them all and
// starts and stops the SDK. Two backends implement it: the stand-in
// (in-process server for deterministic tests) and the one over LiveKit's own
// engine (engine/). See sdk/livekit/README.md.
#pragma once

#include <livekit/enums.h>
#include <livekit/media.h>
#include <livekit/participants.h>
#include <livekit/room.h>
#include <livekit/room_delegate.h>
#include <livekit/room_events.h>
#include <livekit/room_options.h>
#include <livekit/tracks.h>

#include <cstdarg>
#include <cstddef>

namespace livekit {

enum class LogLevel : int {
	Trace = 0,
	Debug = 1,
	Info = 2,
	Warn = 3,
	Error = 4,
};

// Where the SDK's log lines go: one call a line, at libobs's levels (100
// error, 200 warning, 300 info, 400 debug). Without a writer they go to the
// host's blogva, where the process has one. A host whose log cannot take two
// lines at once gives its own writer, so that its lines and the SDK's are
// written one at a time. Once this returns, the writer it replaced is not
// running and is not called again; nullptr puts back the default.
using LogWriter = void (*)(int level, const char *format, va_list args);
void setLogWriter(LogWriter writer);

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

} // namespace livekit
