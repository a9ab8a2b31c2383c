// Work the module finishes on threads of its own, so that OBS's threads never
// wait for a join or a leave: workers that outlive their source, rooms left
// after their source is gone, rejoins. Module unload waits for them, with a
// bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

// Counts one piece of background work from its creation to its destruction;
// `what` must be a literal.
struct NerlaBackgroundTicket;
std::shared_ptr<NerlaBackgroundTicket> NerlaBackgroundBegin(const char *what);

// Runs work on a detached thread of its own, counted until it ends; what it
// throws is logged. False (and a log line) when no thread could be started:
// the work has not run then.
bool NerlaRunInBackground(const char *what, std::function<void()> work);

// Runs work as a thread body: what it throws is logged, never passed on.
void NerlaRunLogged(const char *what, const std::function<void()> &work) noexcept;

// Waits up to `bound` for the background work to end. What is still running
// then is logged and the module's code is kept loaded for it. True when
// everything ended.
bool NerlaFinishBackground(std::chrono::milliseconds bound);

std::size_t NerlaBackgroundCount();

// One log line "<prefix>: <what>" for each piece of work still running.
void NerlaLogBackground(const char *prefix);

// Keeps the module's code mapped for threads that may still call into it
// (LiveKit's, with answers still to come) after OBS unloads it.
void NerlaKeepModuleLoaded();

// Logs a fault caught at the edge of OBS; e may be null.
void NerlaLogFault(const char *what, const std::exception *e) noexcept;

// Runs an OBS callback's body: what it throws is logged and `failed` is
// returned, so that nothing unwinds through libobs.
template<typename Result, typename Body>
Result NerlaGuarded(const char *what, Result failed, Body &&body) noexcept
{
	try {
		return std::forward<Body>(body)();
	} catch (const std::exception &e) {
		NerlaLogFault(what, &e);
	} catch (...) {
		NerlaLogFault(what, nullptr);
	}
	return failed;
}

template<typename Body>
void NerlaGuarded(const char *what, Body &&body) noexcept
{
	NerlaGuarded(what, 0, [&] {
		std::forward<Body>(body)();
		return 0;
	});
}
