// LiveKit's engine loaded at run time: its C functions, its start and stop,
// one request.
#include "engine.h"

#include <livekit/engine_testing.h>

#include <atomic>
#include <dlfcn.h>
#include <optional>
#include <vector>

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

struct Library {
	void *handle = nullptr;
	InitializeFn initialize = nullptr;
	RequestFn request = nullptr;
	DropHandleFn drop_handle = nullptr;
	DisposeFn dispose = nullptr;
};

struct State {
	Library lib;
	bool load_tried = false;
	std::string load_error;
	std::optional<std::vector<std::string>> search_folders;
	bool started = false;
};

template<typename Use>
auto withState(Use use)
{
	return Guarded<State>::instance().with(use);
}

// Start and stop; held across the engine's initialize and dispose, which
// may call back (a panic takes the events' lock, never this one).
std::mutex &life()
{
	static std::mutex *m = new std::mutex;
	return *m;
}

std::atomic<RequestFn> request_fn{nullptr};
std::atomic<DropHandleFn> drop_fn{nullptr};

std::string ownFolder()
{
	Dl_info info{};
	if (!dladdr(reinterpret_cast<void *>(&ownFolder), &info) || !info.dli_fname)
		return {};
	std::string path = info.dli_fname;
	auto slash = path.rfind('/');
	return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The engine's functions in the library at `path`; false, and why in
// `tried`, when it is not there or not LiveKit's engine.
bool openLibrary(const std::string &path, Library &lib, std::string &tried)
{
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		const char *why = dlerror();
		tried += (tried.empty() ? "" : "; ") + std::string(why ? why : path.c_str());
		return false;
	}
	lib.handle = handle;
	lib.initialize = reinterpret_cast<InitializeFn>(dlsym(handle, "livekit_ffi_initialize"));
	lib.request = reinterpret_cast<RequestFn>(dlsym(handle, "livekit_ffi_request"));
	lib.drop_handle = reinterpret_cast<DropHandleFn>(dlsym(handle, "livekit_ffi_drop_handle"));
	lib.dispose = reinterpret_cast<DisposeFn>(dlsym(handle, "livekit_ffi_dispose"));
	if (lib.initialize && lib.request && lib.drop_handle && lib.dispose)
		return true;
	tried += (tried.empty() ? "" : "; ") + path + ": not LiveKit's engine (functions missing)";
	dlclose(handle);
	lib = {};
	return false;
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
	for (const auto &folder : folders) {
		if (folder.empty())
			continue;
		std::string path = folder + "/liblivekit_ffi.so";
		Library lib;
		if (!openLibrary(path, lib, tried))
			continue;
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

} // namespace

bool ensureStarted()
{
	std::lock_guard<std::mutex> lock(life());
	if (panicked()) {
		logf(LogError, "the engine has failed earlier in this process; no join until OBS restarts");
		return false;
	}
	InitializeFn initialize = nullptr;
	std::string error;
	const bool started = withState([&](State &s) {
		if (s.started)
			return true;
		if (loadLocked(s))
			initialize = s.lib.initialize;
		error = s.load_error;
		return false;
	});
	if (started)
		return true;
	if (!initialize) {
		logf(LogError, "cannot join: LiveKit engine not available (%s)", error.c_str());
		return false;
	}
	initialize(&onEvent, true, "nerla-livekit", NERLA_LIVEKIT_SDK_VERSION);
	withState([](State &s) { s.started = true; });
	return true;
}

void dropHandle(std::uint64_t id)
{
	if (DropHandleFn fn = drop_fn.load())
		fn(id);
}

bool request(const proto::FfiRequest &req, Response *response)
{
	RequestFn fn = request_fn.load();
	if (!fn)
		return false;
	std::string bytes;
	if (!req.SerializeToString(&bytes))
		return false;
	const std::uint8_t *res = nullptr;
	std::size_t res_len = 0;
	// The answer's bytes live as long as this handle.
	Handle answer(fn(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), &res, &res_len));
	if (!answer)
		return false;
	Response parsed;
	if (!parsed.message.ParseFromArray(res, static_cast<int>(res_len)))
		return false;
	parsed.handles = Handles(parsed.message);
	if (response)
		*response = std::move(parsed);
	return true;
}

} // namespace livekit::engine

namespace livekit {

bool initialize(const LogLevel &level)
{
	engine::setLogThreshold(detail::SeverityThreshold(level));
	return engine::ensureStarted();
}

bool unusable()
{
	return engine::panicked();
}

namespace {

// The engine, left running, calls back into this library: it must stay
// mapped after whoever loaded it lets go.
void keepLoaded()
{
	Dl_info info{};
	if (dladdr(reinterpret_cast<void *>(&engine::onEvent), &info) && info.dli_fname &&
	    !dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
		engine::logf(engine::LogWarning, "could not keep the backend loaded for the engine");
}

} // namespace

std::size_t stopWaiting()
{
	return engine::stopWaits();
}

void shutdown()
{
	using namespace engine;
	// Late joins still being left use the engine.
	if (!waitForLateJoins(std::chrono::seconds(6))) {
		logf(LogWarning, "late joins still being left; the engine keeps running");
		keepLoaded();
		return;
	}
	// A join or a leave not waited for may still be answered: disposing
	// under it is not something the engine is made for.
	if (cutWaits()) {
		logf(LogWarning, "joins or leaves were not waited for; the engine keeps running");
		keepLoaded();
		return;
	}
	std::lock_guard<std::mutex> lock(life());
	DisposeFn dispose = withState([](State &s) {
		DisposeFn fn = s.started ? s.lib.dispose : nullptr;
		s.started = false;
		return fn;
	});
	if (dispose && !panicked())
		dispose();
}

namespace engine_testing {

void setSearchFolders(std::vector<std::string> folders)
{
	engine::withState([&](engine::State &s) { s.search_folders = std::move(folders); });
}

bool loadTried()
{
	return engine::withState([](engine::State &s) { return s.load_tried; });
}

bool running()
{
	return engine::withState([](engine::State &s) { return s.started; });
}

std::string loadError()
{
	return engine::withState([](engine::State &s) { return s.load_error; });
}

} // namespace engine_testing

} // namespace livekit
