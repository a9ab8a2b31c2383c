// Pieces of the engine backend shared by its files: the log, the loaded
// engine and its requests, and the routes of the engine's events.
#pragma once

#include "handle.h"

#include "common/log_severity.h"
#include "common/work_queue.h"

#include <livekit/livekit.h>

#include "nerla_livekit/ffi.pb.h"
#include "nerla_livekit/room.pb.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace livekit::engine {

// The engine's messages, under a package name of this backend (see
// descriptors.py).
namespace proto = ::nerla_livekit::engine;

// A record under a lock of its own for the process's life: never destroyed,
// since the engine's threads may call back while the process exits.
template<typename Record>
class Guarded {
public:
	static Guarded &instance()
	{
		static Guarded *guarded = new Guarded;
		return *guarded;
	}
	template<typename Use>
	auto with(Use use)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return use(record_);
	}

private:
	std::mutex mutex_;
	Record record_;
};

// log.cpp
using detail::LogDebug;
using detail::LogError;
using detail::LogInfo;
using detail::LogWarning;
void setLogThreshold(int threshold);
void logf(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Hides tokens (JWTs, access_token=..., echoed byte lists) in text for the log.
std::string redact(std::string text);
void logRecords(const proto::LogBatch &batch);

// loader.cpp: loads and starts the engine once per initialize; false (and
// the reason in the log) when it is missing, unloadable or has failed.
bool ensureStarted();
void dropHandle(std::uint64_t id);

// An answer of the engine with the handles it carries.
struct Response {
	proto::FfiResponse message;
	Handles handles;
};
// One request to the engine. False when the engine is not running, the
// request was refused or its answer could not be read.
bool request(const proto::FfiRequest &req, Response *response = nullptr);

// events.cpp: the engine's event callback and where it sends what it decodes.
void onEvent(const std::uint8_t *data, std::size_t len);
bool panicked();

std::uint64_t nextAsyncId();

// Answers to asynchronous requests, matched by the async id the backend chose.
struct Pending {
	std::mutex mutex;
	std::condition_variable cv;
	bool done = false;
	bool abandoned = false; // the waiter gave up; a late answer is cleaned up
	proto::FfiEvent event;  // the callback event, or none after a panic
	Handles handles;
};
std::shared_ptr<Pending> expect(std::uint64_t async_id);
void forget(std::uint64_t async_id);
// Once waits are stopped, a wait for an answer ends at once; `cut` counts
// the waits that ended so, for shutdown, which must not dispose of an
// engine that may still answer them.
bool waitsStopped();
std::size_t stopWaits();
void countCutWait();
std::size_t cutWaits();
// Sends a disconnect and waits up to `wait` for its answer; false when the
// engine took the request and did not answer in time.
bool leaveRoom(std::uint64_t room_handle, proto::DisconnectReason reason, std::chrono::milliseconds wait);

// A room's engine events, fed by the engine's callback and drained by the
// room's event thread. A panic goes ahead of what is queued.
struct RoomItem {
	proto::RoomEvent event;
	Handles handles;
	bool panic = false;
};
using RoomQueue = detail::WorkQueue<RoomItem>;
void registerRoom(std::uint64_t room_handle, const std::shared_ptr<RoomQueue> &queue);
void unregisterRoom(std::uint64_t room_handle);

// late-join.cpp: a join that answered after its waiter gave up.
void finishLateJoin(proto::FfiEvent event, Handles handles);
// Waits up to `wait` for the joins being finished; false when some still run.
bool waitForLateJoins(std::chrono::milliseconds wait);

// frames.cpp: a frame held for a consumer; the engine's buffer stays valid
// while its handle is held.
struct MediaItem {
	Handle handle;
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

// One consumer's thread with a bounded queue that drops the oldest item; a
// frame's handle goes with it, delivered, pushed out or left at stop. Its
// thread holds it, so that a callback may clear its own stream. From the
// engine's callback, push never waits for the consumer.
using MediaSink = detail::WorkQueue<MediaItem>;
std::shared_ptr<MediaSink> startSink(std::size_t capacity, std::function<void(const MediaItem &)> deliver);
void registerStream(std::uint64_t stream_handle, const std::shared_ptr<MediaSink> &sink);
void unregisterStream(std::uint64_t stream_handle);
std::shared_ptr<MediaSink> findStream(std::uint64_t stream_handle);
void onVideo(const proto::VideoStreamEvent &event);
void onAudio(const proto::AudioStreamEvent &event);

} // namespace livekit::engine
