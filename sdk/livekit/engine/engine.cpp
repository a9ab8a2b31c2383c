// LiveKit's engine loaded at run time: its C functions, its event callback,
// the registry that routes events to rooms and streams, logging, handles.
#include "engine.h"

#include <livekit/engine_testing.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>

namespace livekit::engine {

namespace {

// The engine's C ABI. Declared here: the header the wheel ships lacks
// initialize and dispose.
using EventCallback = void (*)(const std::uint8_t *data, std::size_t len);
using InitializeFn = void (*)(EventCallback callback, bool capture_logs, const char *sdk, const char *sdk_version);
using RequestFn = std::uint64_t (*)(const std::uint8_t *data, std::size_t len, const std::uint8_t **res_ptr,
				    std::size_t *res_len);
using DropHandleFn = bool (*)(std::uint64_t handle);
using DisposeFn = void (*)();

// A working library or nothing: loadLocked stores it once all four functions were found, so a
// non-null handle means that each pointer can be called. It stays loaded after that, through
// shutdown as well.
struct Library {
	void *handle = nullptr;
	InitializeFn initialize = nullptr;
	RequestFn request = nullptr;
	DropHandleFn drop_handle = nullptr;
	DisposeFn dispose = nullptr;
};

// One per process. Where both locks are needed, life is taken before mutex, as in ensureStarted;
// the reverse order could deadlock.
struct State {
	// Loading, start and stop; held across the engine's initialize and
	// dispose, which may call back (a panic takes `mutex`).
	std::mutex life;
	std::mutex mutex; // guards everything below but the atomics
	Library lib;
	// Set by the first attempt, whatever its result, so a failed load is not repeated in this
	// process.
	bool load_tried = false;
	std::string load_error;
	std::optional<std::vector<std::string>> search_folders;
	bool started = false;
	// Held strongly until the answer comes, the waiter calls forget, or a panic clears the map.
	std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
	// Weak, so the registry does not keep a room or a stream alive; an entry whose owner is gone
	// gives a null pointer on lock(), and its event's handles are dropped.
	std::map<std::uint64_t, std::weak_ptr<RoomQueue>> rooms;
	std::map<std::uint64_t, std::weak_ptr<MediaSink>> streams;
};

State &state()
{
	// Never destroyed: engine threads may call back while the process exits.
	static State *s = new State;
	return *s;
}

// Runs `use` on the state with its lock held.
template<typename Use>
auto withState(Use use)
{
	// `use` must not call a function that takes the same mutex, such as expect or registerRoom: it
	// is not recursive.
	State &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	return use(s);
}

std::atomic<int> threshold{LogWarning};
std::atomic<bool> engine_panicked{false};
// Copies of two library functions, so that request and drop can run on many threads without the
// state's mutex. Null until a library is loaded.
std::atomic<RequestFn> request_fn{nullptr};
std::atomic<DropHandleFn> drop_fn{nullptr};
// Goes up in take and down in drop, so it returns to zero when each handle taken has been dropped
// once.
std::atomic<std::int64_t> outstanding{0};
std::atomic<std::uint64_t> dropped_frames{0};
std::atomic<std::uint64_t> async_counter{0};

// Late joins being finished (see finishLateJoin); shutdown waits for them.
struct Finishing {
	std::mutex mutex;
	std::condition_variable done;
	int running = 0;
};

Finishing &finishing()
{
	static Finishing *f = new Finishing;
	return *f;
}

std::string ownFolder()
{
	// dladdr finds the file that this function's address was loaded from, which is the binary this
	// code is linked into. "/opt/a/b.so" gives "/opt/a" and "b.so" gives ".". If the lookup fails
	// the result is empty, and loadLocked skips it.
	Dl_info info{};
	if (!dladdr(reinterpret_cast<void *>(&ownFolder), &info) || !info.dli_fname)
		return {};
	std::string path = info.dli_fname;
	auto slash = path.rfind('/');
	return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// With the state's lock held.
bool loadLocked(State &s)
{
	if (s.load_tried)
		return s.lib.handle != nullptr;
	s.load_tried = true;
	std::vector<std::string> folders;
	if (s.search_folders)
		folders = *s.search_folders;
	else
		folders = {ownFolder(), NERLA_LIVEKIT_ENGINE_INSTALL_DIR};
	std::string tried;
	// Folders are tried in order and the first complete library wins. Each failure adds its reason
	// to `tried`, so load_error names them all.
	for (const auto &folder : folders) {
		if (folder.empty())
			continue;
		std::string path = folder + "/liblivekit_ffi.so";
		// RTLD_NOW makes missing symbols fail here, where the next folder can still be tried, and
		// not at a later call. RTLD_LOCAL keeps the engine's symbols from binding in libraries
		// loaded afterwards.
		void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!handle) {
			const char *why = dlerror();
			tried += (tried.empty() ? "" : "; ") + std::string(why ? why : path.c_str());
			continue;
		}
		Library lib;
		lib.handle = handle;
		lib.initialize = reinterpret_cast<InitializeFn>(dlsym(handle, "livekit_ffi_initialize"));
		lib.request = reinterpret_cast<RequestFn>(dlsym(handle, "livekit_ffi_request"));
		lib.drop_handle = reinterpret_cast<DropHandleFn>(dlsym(handle, "livekit_ffi_drop_handle"));
		lib.dispose = reinterpret_cast<DisposeFn>(dlsym(handle, "livekit_ffi_dispose"));
		if (!lib.initialize || !lib.request || !lib.drop_handle || !lib.dispose) {
			tried += (tried.empty() ? "" : "; ") + path + ": not LiveKit's engine (functions missing)";
			dlclose(handle);
			continue;
		}
		s.lib = lib;
		request_fn = lib.request;
		drop_fn = lib.drop_handle;
		logf(LogInfo, "engine loaded from %s", path.c_str());
		return true;
	}
	s.load_error = tried.empty() ? "no folder to search" : tried;
	logf(LogError, "LiveKit engine not available: %s", s.load_error.c_str());
	return false;
}

// Tokens travel in URLs (access_token=...) and as JWTs; neither may reach the
// host's log through an engine message.
} // namespace

std::string redact(std::string text)
{
	static const char *const keys[] = {"access_token=", "token="};
	for (const char *key : keys) {
		std::size_t at = 0;
		while ((at = text.find(key, at)) != std::string::npos) {
			// Just the value is replaced, up to an ampersand, a space, a quote or the end:
			// "token=abc&x=1" becomes "token=[hidden]&x=1". The search goes on at the inserted
			// text, which contains no key, so the loop ends.
			std::size_t begin = at + std::strlen(key);
			std::size_t end = begin;
			while (end < text.size() && text[end] != '&' && text[end] != ' ' && text[end] != '"' &&
			       text[end] != '\'')
				end++;
			text.replace(begin, end - begin, "[hidden]");
			at = begin;
		}
	}
	// A JWT begins with a base64url-encoded {", which gives "eyJ". The run of letters, digits,
	// '-', '_' and '.' from there covers header, payload and signature.
	std::size_t at = 0;
	while ((at = text.find("eyJ", at)) != std::string::npos) {
		std::size_t end = at;
		while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
					     text[end] == '_' || text[end] == '.'))
			end++;
		text.replace(at, end - at, "[hidden]");
		at += 8;
	}
	// Response bodies are printed as byte lists ("body: Some([105, 110, ...])")
	// and may echo the token.
	at = 0;
	while ((at = text.find('[', at)) != std::string::npos) {
		std::size_t end = at + 1;
		while (end < text.size() &&
		       (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ',' || text[end] == ' '))
			end++;
		// Asks for a closing bracket and at least 24 characters between the brackets: end - at
		// counts the opening one, so it must reach 25. "[105, 110]" gives 9 and stays; ten such
		// numbers give 49 and are hidden.
		if (end < text.size() && text[end] == ']' && end - at > 24)
			text.replace(at + 1, end - at - 1, "bytes hidden");
		at++;
	}
	return text;
}

namespace {

void logRecords(const proto::LogBatch &batch)
{
	if (!blog)
		return;
	for (const auto &record : batch.records()) {
		int severity = LogDebug;
		switch (record.level()) {
		case proto::LOG_ERROR:
			severity = LogError;
			break;
		case proto::LOG_WARN:
			severity = LogWarning;
			break;
		case proto::LOG_INFO:
			severity = LogInfo;
			break;
		default:
			break;
		}
		if (severity > threshold.load())
			continue;
		std::string message = redact(record.message());
		blog(severity, "livekit-engine: %s: %s", record.target().c_str(), message.c_str());
	}
}

void onPanic(const std::string &message)
{
	// Set before the maps are read. registerRoom checks this flag under the same lock, so a room
	// registered after the copy below learns of the panic there.
	engine_panicked = true;
	logf(LogError, "the engine failed and stops every room: %s", redact(message).c_str());
	State &s = state();
	std::vector<std::shared_ptr<Pending>> waiting;
	std::vector<std::shared_ptr<RoomQueue>> rooms;
	{
		// The lock is held just to gather; waiters and queues are served after it, so their own
		// locks are not taken under it here.
		std::lock_guard<std::mutex> lock(s.mutex);
		for (auto &entry : s.pending)
			waiting.push_back(entry.second);
		s.pending.clear();
		for (auto &entry : s.rooms)
			if (auto queue = entry.second.lock())
				rooms.push_back(queue);
	}
	for (auto &p : waiting) {
		std::lock_guard<std::mutex> lock(p->mutex);
		// An empty event with done set is how a waiter learns of the failure, so it must look for
		// a result and not just for done.
		p->done = true;
		p->event.Clear();
		p->cv.notify_all();
	}
	for (auto &queue : rooms)
		queue->pushFirst(RoomItem{{}, true});
}

// A join that answered after its waiter gave up still needs its
// ReadyForRoomEvent, or the engine closes the room 15 s later with a panic
// that stops every room of the process; then it is left. Not on the engine's
// thread, which must not wait for a disconnect.
void finishLateJoin(proto::FfiEvent event)
{
	Finishing &f = finishing();
	{
		// Counted before the thread exists, so that a shutdown in between already waits for it.
		std::lock_guard<std::mutex> lock(f.mutex);
		f.running++;
	}
	auto finish = [](proto::FfiEvent &late) {
		const std::uint64_t room = late.connect().result().room().handle().id();
		proto::FfiRequest ready;
		ready.mutable_ready_for_room_event()->set_room_handle(room);
		proto::FfiResponse ready_res;
		if (!request(ready, &ready_res))
			logf(LogWarning, "a late join: the engine did not take the room's event request");
		dropAll(ready_res);

		proto::FfiRequest leave;
		auto *d = leave.mutable_disconnect();
		d->set_room_handle(room);
		d->set_reason(proto::CLIENT_INITIATED);
		const std::uint64_t async_id = nextAsyncId();
		d->set_request_async_id(async_id);
		// Registered before the request is sent; the answer comes through onEvent on an engine
		// thread and could otherwise arrive before there is an entry to complete.
		auto pending = expect(async_id);
		proto::FfiResponse res;
		if (request(leave, &res)) {
			std::unique_lock<std::mutex> lock(pending->mutex);
			// After five seconds the wait is given up. The flag is set under pending->mutex, which
			// complete also holds when it checks it: an answer is either stored in time and
			// dropped here, or seen as abandoned and dropped there.
			if (!pending->cv.wait_for(lock, std::chrono::seconds(5), [&] { return pending->done; }))
				pending->abandoned = true;
			dropAll(pending->event);
			pending->event.Clear();
		}
		forget(async_id);
		dropAll(res);
		dropAll(late);
		logf(LogInfo, "a join that answered after its time-out was finished and left");
	};
	auto end = [] {
		Finishing &f = finishing();
		std::lock_guard<std::mutex> lock(f.mutex);
		f.running--;
		f.done.notify_all();
	};
	// Shared rather than moved into the thread: if the thread cannot be started, the handler below
	// still has the event and can drop its handles.
	auto late = std::make_shared<proto::FfiEvent>(std::move(event));
	try {
		std::thread([late, finish, end] {
			try {
				finish(*late);
			} catch (const std::exception &e) {
				logf(LogError, "finishing a late join failed: %s", e.what());
			} catch (...) {
				logf(LogError, "finishing a late join failed");
			}
			end();
		}).detach();
	} catch (const std::exception &e) {
		logf(LogError, "could not finish a late join: %s; its room is let go", e.what());
		end();
		dropAll(*late);
	}
}

// Gives an answer to its waiter, at most once, since the entry leaves the map before the event is
// handed on. The waiter is then responsible for the event's handles. Without a waiter a successful
// join is finished and left, and anything else is dropped.
void complete(std::uint64_t async_id, proto::FfiEvent &event)
{
	State &s = state();
	std::shared_ptr<Pending> p;
	{
		std::lock_guard<std::mutex> lock(s.mutex);
		auto it = s.pending.find(async_id);
		if (it != s.pending.end()) {
			p = it->second;
			s.pending.erase(it);
		}
	}
	if (p) {
		std::lock_guard<std::mutex> lock(p->mutex);
		if (!p->abandoned) {
			p->event = std::move(event);
			p->done = true;
			p->cv.notify_all();
			return;
		}
	}
	// Nobody waits any more (a join that timed out).
	if (event.has_connect() && event.connect().has_result() && !engine_panicked) {
		logf(LogWarning, "a join answered after its time-out; finishing it and leaving the room");
		finishLateJoin(std::move(event));
		return;
	}
	dropAll(event);
}

template<typename Event>
std::shared_ptr<MediaSink> findStream(const Event &event)
{
	return withState([&](State &s) {
		auto it = s.streams.find(event.stream_handle());
		return it == s.streams.end() ? nullptr : it->second.lock();
	});
}

// A frame the engine hands over: its handle is taken here and dropped once
// the consumer is done with it.
MediaItem heldFrame(std::uint64_t handle, std::uint64_t data_ptr)
{
	take(handle);
	MediaItem item;
	item.handle = handle;
	item.data = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(data_ptr));
	return item;
}

template<typename Event>
void handOver(const Event &event, const MediaItem &item)
{
	if (auto sink = findStream(event))
		sink->push(item);
	else
		drop(item.handle); // a stream already let go
}

void onVideo(const proto::VideoStreamEvent &event)
{
	if (!event.has_frame_received())
		return;
	const auto &frame = event.frame_received();
	const auto &info = frame.buffer().info();
	MediaItem item = heldFrame(frame.buffer().handle().id(), info.data_ptr());
	item.width = static_cast<int>(info.width());
	item.height = static_cast<int>(info.height());
	item.type = static_cast<VideoBufferType>(info.type());
	item.timestamp_us = frame.timestamp_us();
	// With components, the size runs from the start of the data to the end of the last plane,
	// which relies on the planes lying in ascending order. A 4x2 I420 frame with planes of 8, 2
	// and 2 bytes gives 10 + 2 = 12. Without components it is stride times height: 16 * 2 = 32 for
	// 4x2 RGBA.
	if (info.components_size() > 0) {
		const auto &last = info.components(info.components_size() - 1);
		item.size = static_cast<std::size_t>(last.data_ptr() + last.size() - info.data_ptr());
	} else {
		item.size = static_cast<std::size_t>(info.stride()) * info.height();
	}
	handOver(event, item);
}

void onAudio(const proto::AudioStreamEvent &event)
{
	if (!event.has_frame_received())
		return;
	const auto &frame = event.frame_received().frame();
	const auto &info = frame.info();
	MediaItem item = heldFrame(frame.handle().id(), info.data_ptr());
	item.sample_rate = static_cast<int>(info.sample_rate());
	item.num_channels = static_cast<int>(info.num_channels());
	item.samples_per_channel = static_cast<int>(info.samples_per_channel());
	item.size = static_cast<std::size_t>(item.num_channels) * item.samples_per_channel * sizeof(std::int16_t);
	handOver(event, item);
}

void takeAll(const google::protobuf::Message &message)
{
	std::vector<std::uint64_t> handles;
	collectHandles(message, handles);
	for (auto h : handles)
		take(h);
}

} // namespace

// Runs on the engine's threads, several at once: decodes and queues, never
// waits for a consumer and never calls back into the engine but to drop.
void onEvent(const std::uint8_t *data, std::size_t len)
{
	try {
		proto::FfiEvent event;
		if (!event.ParseFromArray(data, static_cast<int>(len)))
			return;
		// Frames, logs and panics are dealt with first and return: onVideo and onAudio take their
		// frame's handle themselves, so the takeAll below would count it twice.
		switch (event.message_case()) {
		case proto::FfiEvent::kVideoStreamEvent:
			onVideo(event.video_stream_event());
			return;
		case proto::FfiEvent::kAudioStreamEvent:
			onAudio(event.audio_stream_event());
			return;
		case proto::FfiEvent::kLogs:
			logRecords(event.logs());
			return;
		case proto::FfiEvent::kPanic:
			onPanic(event.panic().message());
			return;
		default:
			break;
		}
		// From here on the event's handles are counted, so each branch below must pass the event
		// on or drop it.
		takeAll(event);
		switch (event.message_case()) {
		case proto::FfiEvent::kRoomEvent: {
			State &s = state();
			std::shared_ptr<RoomQueue> queue;
			{
				std::lock_guard<std::mutex> lock(s.mutex);
				auto it = s.rooms.find(event.room_event().room_handle());
				if (it != s.rooms.end())
					queue = it->second.lock();
			}
			// A stopped queue lets go of the event's handles itself.
			if (queue)
				queue->push(RoomItem{std::move(*event.mutable_room_event()), false});
			else
				dropAll(event);
			return;
		}
		case proto::FfiEvent::kConnect:
			complete(event.connect().async_id(), event);
			return;
		case proto::FfiEvent::kDisconnect:
			complete(event.disconnect().async_id(), event);
			return;
		default:
			dropAll(event);
			return;
		}
	} catch (const std::exception &e) {
		// Nothing may unwind into the engine.
		logf(LogError, "an engine event could not be handled: %s", e.what());
	} catch (...) {
		logf(LogError, "an engine event could not be handled");
	}
}

void logf(int severity, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	detail::writeLog("livekit", threshold.load(), severity, format, args);
	va_end(args);
}

bool ensureStarted()
{
	State &s = state();
	std::lock_guard<std::mutex> life(s.life);
	if (engine_panicked) {
		logf(LogError, "the engine has failed earlier in this process; no join until OBS restarts");
		return false;
	}
	if (s.started)
		return true;
	bool loaded;
	InitializeFn initialize;
	std::string error;
	{
		std::lock_guard<std::mutex> lock(s.mutex);
		loaded = loadLocked(s);
		initialize = s.lib.initialize;
		error = s.load_error;
	}
	if (!loaded) {
		logf(LogError, "cannot join: LiveKit engine not available (%s)", error.c_str());
		return false;
	}
	initialize(&onEvent, true, "nerla-livekit", NERLA_LIVEKIT_SDK_VERSION);
	s.started = true;
	return true;
}

bool panicked()
{
	return engine_panicked.load();
}

// False when no library is loaded, the request cannot be serialized, the engine returns handle 0,
// or its answer cannot be parsed. On true the handles inside the response are counted, and the
// caller must drop them when done.
bool request(const proto::FfiRequest &req, proto::FfiResponse *response)
{
	RequestFn fn = request_fn.load();
	if (!fn)
		return false;
	std::string bytes;
	if (!req.SerializeToString(&bytes))
		return false;
	const std::uint8_t *res = nullptr;
	std::size_t res_len = 0;
	std::uint64_t handle = fn(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), &res, &res_len);
	if (!handle)
		return false;
	// The response bytes belong to this handle, so they are parsed before it is dropped.
	take(handle);
	bool ok = response->ParseFromArray(res, static_cast<int>(res_len));
	drop(handle);
	if (ok)
		takeAll(*response);
	return ok;
}

void take(std::uint64_t handle)
{
	if (handle)
		outstanding.fetch_add(1);
}

void drop(std::uint64_t handle)
{
	if (!handle)
		return;
	if (DropHandleFn fn = drop_fn.load())
		fn(handle);
	outstanding.fetch_sub(1);
}

// Walks the message by reflection, so a handle in a message type added later is found without new
// code here. ListFields returns just the fields that are set, and an owned handle ends the
// descent.
void collectHandles(const google::protobuf::Message &message, std::vector<std::uint64_t> &out)
{
	const auto *descriptor = message.GetDescriptor();
	const auto *reflection = message.GetReflection();
	if (descriptor->full_name() == "nerla_livekit.engine.FfiOwnedHandle") {
		const auto *id = descriptor->FindFieldByNumber(1);
		if (id && reflection->HasField(message, id))
			out.push_back(reflection->GetUInt64(message, id));
		return;
	}
	std::vector<const google::protobuf::FieldDescriptor *> fields;
	reflection->ListFields(message, &fields);
	for (const auto *field : fields) {
		if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
			continue;
		if (field->is_repeated()) {
			int n = reflection->FieldSize(message, field);
			for (int i = 0; i < n; i++)
				collectHandles(reflection->GetRepeatedMessage(message, field, i), out);
		} else {
			collectHandles(reflection->GetMessage(message, field), out);
		}
	}
}

// The message keeps its ids, so a second call on it would drop them again; finishLateJoin clears
// pending->event after its call for that reason.
void dropAll(const google::protobuf::Message &message)
{
	std::vector<std::uint64_t> handles;
	collectHandles(message, handles);
	for (auto h : handles)
		drop(h);
}

// Unique across threads: fetch_add returns the count before the addition, so the first id is the
// base plus 1 and the next the base plus 2.
std::uint64_t nextAsyncId()
{
	// Far from the small ids the engine's own requests use.
	return (std::uint64_t{0x6e65726c} << 32) + async_counter.fetch_add(1) + 1;
}

std::shared_ptr<Pending> expect(std::uint64_t async_id)
{
	auto p = std::make_shared<Pending>();
	withState([&](State &s) { s.pending[async_id] = p; });
	return p;
}

void forget(std::uint64_t async_id)
{
	withState([&](State &s) { s.pending.erase(async_id); });
}

void registerRoom(std::uint64_t room_handle, const std::shared_ptr<RoomQueue> &queue)
{
	withState([&](State &s) {
		s.rooms[room_handle] = queue;
		if (engine_panicked)
			queue->pushFirst(RoomItem{{}, true});
	});
}

void unregisterRoom(std::uint64_t room_handle)
{
	withState([&](State &s) { s.rooms.erase(room_handle); });
}

void registerStream(std::uint64_t stream_handle, const std::shared_ptr<MediaSink> &sink)
{
	withState([&](State &s) { s.streams[stream_handle] = sink; });
}

void unregisterStream(std::uint64_t stream_handle)
{
	withState([&](State &s) { s.streams.erase(stream_handle); });
}

// A capacity of 0 would mean no bound to the queue, so it becomes 1. The bytes an item points to
// are held until its handle is dropped, so `deliver` must not keep the pointer.
std::shared_ptr<MediaSink> startSink(std::size_t capacity, std::function<void(const MediaItem &)> deliver)
{
	auto sink = std::make_shared<MediaSink>(
		capacity ? capacity : 1,
		[deliver = std::move(deliver)](MediaItem &item) {
			// A consumer's fault must not end the stream's thread.
			try {
				deliver(item);
			} catch (const std::exception &e) {
				logf(LogError, "a frame callback failed: %s", e.what());
			} catch (...) {
				logf(LogError, "a frame callback failed");
			}
			// Reached after a fault as well, since both handlers end it there. The discard
			// function below drops what is not delivered, so each handle is dropped once.
			drop(item.handle);
		},
		[](MediaItem &item, MediaSink::Dropped why) {
			if (why == MediaSink::Dropped::Overflow)
				dropped_frames.fetch_add(1);
			drop(item.handle);
		});
	// The thread holds its own reference, so letting go of the returned pointer does not end it:
	// stop() must be called.
	sink->start(sink);
	return sink;
}

} // namespace livekit::engine

namespace livekit {

bool initialize(const LogLevel &level)
{
	using namespace engine;
	threshold = detail::SeverityThreshold(level);
	return ensureStarted();
}

bool unusable()
{
	return engine::panicked();
}

void shutdown()
{
	using namespace engine;
	State &s = state();
	{
		// Late joins still being left use the engine.
		Finishing &f = finishing();
		// Six seconds outlast the five that finishLateJoin waits for its disconnect. When they run
		// out the engine is not disposed, since a request may still be using it.
		std::unique_lock<std::mutex> lock(f.mutex);
		if (!f.done.wait_for(lock, std::chrono::seconds(6), [&] { return f.running == 0; })) {
			logf(LogWarning, "late joins still being left; the engine keeps running");
			return;
		}
	}
	std::lock_guard<std::mutex> life(s.life);
	if (!s.started)
		return;
	// The library stays loaded, so a later ensureStarted can initialize it again. After a panic
	// dispose is not called, and ensureStarted refuses.
	s.started = false;
	if (!engine_panicked)
		s.lib.dispose();
}

namespace engine_testing {

namespace proto = engine::proto;

void setSearchFolders(std::vector<std::string> folders)
{
	// Has an effect just before the first load attempt. An empty list still replaces the default
	// folders and makes the load fail.
	engine::withState([&](engine::State &s) { s.search_folders = std::move(folders); });
}

std::int64_t outstandingHandles()
{
	return engine::outstanding.load();
}

std::uint64_t droppedFrames()
{
	return engine::dropped_frames.load();
}

std::shared_ptr<void> openVideoStream(std::uint64_t stream_handle, std::size_t capacity, VideoFrameCallback callback)
{
	auto sink = engine::startSink(capacity, [callback = std::move(callback)](const engine::MediaItem &item) {
		VideoFrame frame(item.width, item.height, item.type, item.data, item.size);
		callback(frame, item.timestamp_us);
	});
	engine::registerStream(stream_handle, sink);
	// The pointer itself is null, so it must not be tested for success; it exists for its deleter,
	// which runs at the last release. The stream is unregistered first so that no new frame finds
	// the sink, then stop() waits for a running callback, unless the release comes from that
	// callback.
	return std::shared_ptr<void>(nullptr, [sink, stream_handle](void *) {
		engine::unregisterStream(stream_handle);
		sink->stop();
	});
}

std::string videoFrameEvent(std::uint64_t stream_handle, std::uint64_t buffer_handle, const std::uint8_t *data,
			    int width, int height, std::int64_t timestamp_us)
{
	proto::FfiEvent event;
	auto *v = event.mutable_video_stream_event();
	v->set_stream_handle(stream_handle);
	auto *frame = v->mutable_frame_received();
	frame->set_timestamp_us(timestamp_us);
	frame->set_rotation(proto::VIDEO_ROTATION_0);
	auto *buffer = frame->mutable_buffer();
	buffer->mutable_handle()->set_id(buffer_handle);
	auto *info = buffer->mutable_info();
	info->set_type(proto::RGBA);
	info->set_width(width);
	info->set_height(height);
	// The address travels as a number and the pixels are not copied, so `data` must stay valid
	// until the frame has been delivered or dropped.
	info->set_data_ptr(reinterpret_cast<std::uintptr_t>(data));
	// No components are added, so onVideo takes stride times height as the size: a 4x2 frame has a
	// stride of 16 and 32 bytes.
	info->set_stride(width * 4);
	return event.SerializeAsString();
}

std::string panicEvent(const std::string &message)
{
	proto::FfiEvent event;
	event.mutable_panic()->set_message(message);
	return event.SerializeAsString();
}

void deliverEvent(const std::string &event)
{
	engine::onEvent(reinterpret_cast<const std::uint8_t *>(event.data()), event.size());
}

bool engineConvertI420ToRgba(const std::uint8_t *i420, int width, int height)
{
	if (!engine::ensureStarted())
		return false;
	proto::FfiRequest req;
	auto *c = req.mutable_video_convert();
	c->set_flip_y(false);
	c->set_dst_type(proto::RGBA);
	auto *info = c->mutable_buffer();
	info->set_type(proto::I420);
	info->set_width(width);
	info->set_height(height);
	info->set_data_ptr(reinterpret_cast<std::uintptr_t>(i420));
	info->set_stride(0);
	// The chroma planes round up for odd sizes. A 5x3 image has 3x2 chroma planes, so y_size is
	// 15, c_size is 6 and the planes start at 0, 15 and 21.
	const std::uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
	const std::uint64_t y_size = static_cast<std::uint64_t>(width) * height, c_size = std::uint64_t{cw} * ch;
	std::uint64_t offsets[3] = {0, y_size, y_size + c_size};
	std::uint32_t strides[3] = {static_cast<std::uint32_t>(width), cw, cw};
	std::uint64_t sizes[3] = {y_size, c_size, c_size};
	for (int i = 0; i < 3; i++) {
		auto *component = info->add_components();
		component->set_data_ptr(reinterpret_cast<std::uintptr_t>(i420) + offsets[i]);
		component->set_stride(strides[i]);
		component->set_size(sizes[i]);
	}
	proto::FfiResponse res;
	bool ok = engine::request(req, &res) && res.has_video_convert() && res.video_convert().has_buffer();
	engine::dropAll(res);
	return ok;
}

bool loadTried()
{
	return engine::withState([](engine::State &s) { return s.load_tried; });
}

bool panicked()
{
	return engine::panicked();
}

bool running()
{
	return engine::withState([](engine::State &s) { return s.started; });
}

std::string loadError()
{
	// Empty both before the first attempt and after a successful one; loadTried tells the two
	// apart.
	return engine::withState([](engine::State &s) { return s.load_error; });
}

} // namespace engine_testing

} // namespace livekit
