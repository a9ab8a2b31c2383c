// Pieces of the engine backend shared by the engine glue and the rooms.
#pragma once

#include "common/locked.h"
#include "common/log_severity.h"
#include "common/work_queue.h"

#include <livekit/livekit.h>

#include "nerla_livekit/ffi.pb.h"
#include "nerla_livekit/room.pb.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace livekit::engine {

// The engine's messages, under a package name of this backend (see
// descriptors.py).
namespace proto = ::nerla_livekit::engine;

using detail::LogDebug;
using detail::LogError;
using detail::LogInfo;
using detail::LogWarning;
void logf(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Hides tokens (JWTs, access_token=..., echoed byte lists) in text for the log.
std::string redact(std::string text);

// Loads and starts the engine once per initialize; false (and the reason in
// the log) when it is missing, unloadable or has failed.
bool ensureStarted();
// The engine's event callback.
void onEvent(const std::uint8_t *data, std::size_t len);
bool panicked();

// One request to the engine. False when the engine is not running, the
// request was refused or its answer could not be read. The answer's handle is
// dropped before this returns.
bool request(const proto::FfiRequest &req, proto::FfiResponse *response);

// Handle bookkeeping: every handle the engine hands out is taken once and
// dropped once.
void take(std::uint64_t handle);
void drop(std::uint64_t handle);
// Every handle inside a message the backend does not keep.
void collectHandles(const google::protobuf::Message &message, std::vector<std::uint64_t> &out);
void dropAll(const google::protobuf::Message &message);

std::uint64_t nextAsyncId();

// Answers to asynchronous requests, matched by the async id the backend chose.
struct Pending {
	std::mutex mutex;
	std::condition_variable cv;
	bool done = false;
	bool abandoned = false; // the waiter gave up; a late answer is cleaned up
	proto::FfiEvent event;  // the callback event, or none after a panic
};
std::shared_ptr<Pending> expect(std::uint64_t async_id);
void forget(std::uint64_t async_id);

// A room's engine events, fed by the engine's callback and drained by the
// room's event thread. A panic goes ahead of what is queued.
struct RoomItem {
	proto::RoomEvent event;
	bool panic = false;
};
using RoomQueue = detail::WorkQueue<RoomItem>;
void registerRoom(std::uint64_t room_handle, const std::shared_ptr<RoomQueue> &queue);
void unregisterRoom(std::uint64_t room_handle);

// A frame held for a consumer: the engine's buffer stays valid until its
// handle is dropped.
struct MediaItem {
	std::uint64_t handle = 0;
	const std::uint8_t *data = nullptr;
	std::size_t size = 0;
	int width = 0; // video
	int height = 0;
	VideoBufferType type = VideoBufferType::RGBA;
	std::int64_t timestamp_us = 0;
	int sample_rate = 0; // audio
	int num_channels = 0;
	int samples_per_channel = 0;
};

// One consumer's thread with a bounded queue that drops the oldest item and
// lets go of every frame it has taken: delivered, pushed out or left at stop.
// Its thread holds it, so that a callback may clear its own stream. From the
// engine's callback, push never waits for the consumer.
using MediaSink = detail::WorkQueue<MediaItem>;
std::shared_ptr<MediaSink> startSink(std::size_t capacity, std::function<void(const MediaItem &)> deliver);

void registerStream(std::uint64_t stream_handle, const std::shared_ptr<MediaSink> &sink);
void unregisterStream(std::uint64_t stream_handle);

} // namespace livekit::engine
