// Logging through the host's log when the host (libobs) is in the process.
#include "internal.h"

#include <cstdio>

// Weak, so that the stand-in needs no libobs at link time and stays silent
// where no host provides the function.
extern "C" void blog(int level, const char *format, ...) __attribute__((weak));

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
	if (!blog || severity > threshold.load())
		return;
	char text[1024];
	va_list args;
	va_start(args, format);
	std::vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	blog(severity, "livekit-standin: %s", text);
}

} // namespace livekit::detail
