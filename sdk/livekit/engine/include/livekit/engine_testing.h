// Hooks of the engine backend for its own tests; the module never calls them.
#pragma once

#include <livekit/livekit.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace livekit::engine_testing {

// Folders searched for liblivekit_ffi.so instead of the backend's own folder
// and its install folder. Takes effect before the engine is first loaded.
void setSearchFolders(std::vector<std::string> folders);

// Engine handles received and not yet dropped, over the process's life.
std::int64_t outstandingHandles();

// Frames the backend dropped because a consumer was slower than the queue.
std::uint64_t droppedFrames();
// Requests to enable or disable a publication at the server, over the
// process's life.
std::uint64_t enableRequests();

// Whether this process has tried to load the engine, and whether the engine
// has panicked: both last for the process's life, so the cases that need a
// fresh process run one a process (as ctest runs them).
bool loadTried();
bool panicked();
// Whether the engine runs: from initialize until shutdown disposes of it.
bool running();
// How long connect waits for the engine's answer beyond its own time-outs
// (15 s); shorter in tests of late answers.
void setJoinWait(std::chrono::milliseconds wait);
// Requests whose answer is still awaited: joins and leaves.
std::size_t awaitedAnswers();

// Why the engine could not be loaded; empty when it was.
std::string loadError();

// For the benchmark: the backend's frame path without a room or a server.
// A consumer on a stream handle of the caller's choosing, as a room makes
// one; it stops when the returned object goes.
std::shared_ptr<void> openVideoStream(std::uint64_t stream_handle, std::size_t capacity, VideoFrameCallback callback);
// The engine's event for one decoded frame, encoded as the engine sends it.
std::string videoFrameEvent(std::uint64_t stream_handle, std::uint64_t buffer_handle, const std::uint8_t *data,
			    int width, int height, std::int64_t timestamp_us);
// The engine's Panic event, as a request that panics inside it sends it.
std::string panicEvent(const std::string &message);
// Handed to the backend as the engine's callback would.
void deliverEvent(const std::string &event);
// One conversion of an I420 picture to RGBA by the engine (its
// VideoConvertRequest); false when the engine did not convert.
bool engineConvertI420ToRgba(const std::uint8_t *i420, int width, int height);

} // namespace livekit::engine_testing
