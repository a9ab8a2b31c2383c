// Logging through the host's log when the host (libobs) is in the process.
#include "internal.h"

namespace livekit::detail {

namespace {
std::atomic<int> threshold{LogInfo};
}

void setLogThreshold(LogLevel level)
{
	threshold = SeverityThreshold(level);
}

void logf(int severity, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	writeLog("livekit-standin", threshold.load(), severity, format, args);
	va_end(args);
}

} // namespace livekit::detail
