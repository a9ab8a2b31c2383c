/*
 * Runs work on detached threads and keeps count of what has not ended, so that unload can wait for
 * it. A ticket enters itself in a shared registry when built and leaves it when destroyed; a
 * thread started here holds its ticket until its work is gone. The wait at unload lasts until the
 * registry is empty or the bound passes, and in the latter case the module is pinned in memory.
 */
#include "nerla-background.h"
#include "nerla-log.h"

#include <condition_variable>
#include <dlfcn.h>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

struct NerlaBackgroundTicket {
	explicit NerlaBackgroundTicket(const char *what);
	~NerlaBackgroundTicket();
	NerlaBackgroundTicket(const NerlaBackgroundTicket &) = delete;
	NerlaBackgroundTicket &operator=(const NerlaBackgroundTicket &) = delete;
	const char *what;
};

namespace {

struct Registry {
	std::mutex mutex;
	std::condition_variable idle;
	std::multimap<const NerlaBackgroundTicket *, const char *> running;
};

Registry &registry()
{
	// Never destroyed: a thread still running at exit may end after statics.
	static Registry *r = new Registry;
	return *r;
}

} // namespace

NerlaBackgroundTicket::NerlaBackgroundTicket(const char *what) : what(what)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.running.emplace(this, what);
}

NerlaBackgroundTicket::~NerlaBackgroundTicket()
{
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	// The key is the ticket's own address, so two pieces of work with the same name do not remove
	// each other's entries.
	r.running.erase(this);
	r.idle.notify_all();
}

std::shared_ptr<NerlaBackgroundTicket> NerlaBackgroundBegin(const char *what)
{
	return std::make_shared<NerlaBackgroundTicket>(what);
}

void NerlaLogFault(const char *what, const std::exception *e) noexcept
{
	try {
		if (e)
			NERLA_LOG(LOG_ERROR, "%s failed: %s", what, e->what());
		else
			NERLA_LOG(LOG_ERROR, "%s failed", what);
	} catch (...) {
		// The log itself failed; nothing more can be said.
	}
}

void NerlaRunLogged(const char *what, const std::function<void()> &work) noexcept
{
	NerlaGuarded(what, [&] { work(); });
}

bool NerlaRunInBackground(const char *what, std::function<void()> work)
{
	try {
		// The ticket is made on the calling thread, so the work is counted before this function
		// returns; if no thread starts, destroying the closure takes it out again.
		std::thread([ticket = NerlaBackgroundBegin(what), work = std::move(work)]() mutable {
			NerlaRunLogged(ticket->what, work);
			// Frees what the work captured while the ticket still counts, so the wait at unload
			// covers those destructors too.
			work = nullptr;
		}).detach();
	} catch (const std::system_error &e) {
		NERLA_LOG(LOG_ERROR, "could not start %s: %s", what, e.what());
		return false;
	} catch (const std::bad_alloc &) {
		NERLA_LOG(LOG_ERROR, "could not start %s: out of memory", what);
		return false;
	}
	return true;
}

bool NerlaFinishBackground(std::chrono::milliseconds bound)
{
	Registry &r = registry();
	std::unique_lock<std::mutex> lock(r.mutex);
	// The wait gives up the lock while it sleeps, which lets ending tickets erase themselves.
	if (r.idle.wait_for(lock, bound, [&] { return r.running.empty(); }))
		return true;
	for (const auto &entry : r.running)
		NERLA_LOG(LOG_WARNING, "left running at unload: %s", entry.second);
	lock.unlock();
	NerlaKeepModuleLoaded();
	return false;
}

std::size_t NerlaBackgroundCount()
{
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	return r.running.size();
}

void NerlaLogBackground(const char *prefix)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	for (const auto &entry : r.running)
		NERLA_LOG(LOG_INFO, "%s: %s", prefix, entry.second);
}

// A thread left running must not return into unmapped code once OBS unloads
// the module.
void NerlaKeepModuleLoaded()
{
	Dl_info info{};
	if (!dladdr(reinterpret_cast<void *>(&NerlaKeepModuleLoaded), &info) || !info.dli_fname)
		return;
	// RTLD_NOLOAD only finds the copy already loaded, and RTLD_NODELETE marks it so that a later
	// dlclose does not unmap it.
	if (!dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
		NERLA_LOG(LOG_WARNING, "could not keep the module loaded for its background work");
}
