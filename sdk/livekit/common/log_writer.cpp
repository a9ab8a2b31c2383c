// The one way out for the SDK's log lines, compiled into each backend.
#include "common/log_severity.h"

#include <mutex>

namespace livekit {

namespace {

// Held around each line: the SDK's lines from its many threads go out one at
// a time, and setLogWriter cannot return while the old writer runs (a host
// about to unload its writer's code relies on that).
std::mutex &writerMutex()
{
	static std::mutex mutex;
	return mutex;
}

LogWriter writer = nullptr;

} // namespace

void setLogWriter(LogWriter replacement)
{
	std::lock_guard<std::mutex> lock(writerMutex());
	writer = replacement;
}

namespace detail {

void writeLine(int severity, const char *format, ...)
{
	std::lock_guard<std::mutex> lock(writerMutex());
	const LogWriter to = writer ? writer : blogva;
	if (!to)
		return;
	va_list args;
	va_start(args, format);
	to(severity, format, args);
	va_end(args);
}

} // namespace detail

} // namespace livekit
