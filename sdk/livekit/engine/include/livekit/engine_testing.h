// Hooks of the engine backend for its own tests; the module never calls them.
#pragma once

#include <cstdint>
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

// Why the engine could not be loaded; empty when it was.
std::string loadError();

} // namespace livekit::engine_testing
