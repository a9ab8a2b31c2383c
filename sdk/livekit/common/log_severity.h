// The host's log (libobs's blog): its levels, the most verbose one a LiveKit
// log level lets through, and writing a line; shared by both backends.
#pragma once

#include <livekit/livekit.h>

#include <cstdarg>
#include <cstdio>

// Weak, so that neither backend needs libobs at link time; silent where no
// host provides the function.
extern "C" void blogva(int level, const char *format, va_list args) __attribute__((weak));

namespace livekit::detail {

enum LogSeverity { LogError = 100, LogWarning = 200, LogInfo = 300, LogDebug = 400 };

inline int SeverityThreshold(LogLevel level)
{
	switch (level) {
	case LogLevel::Trace:
	case LogLevel::Debug:
		return LogDebug;
	case LogLevel::Info:
		return LogInfo;
	case LogLevel::Warn:
		return LogWarning;
	case LogLevel::Error:
		return LogError;
	}
	return LogInfo;
}

// One line to the writer setLogWriter gave, or else to the host's blogva
// (common/log_writer.cpp).
void writeLine(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One line to the host's log as "<prefix>: <text>"; none above the threshold.
inline void writeLog(const char *prefix, int threshold, int severity, const char *format, va_list args)
{
	if (severity > threshold)
		return;
	char text[1024];
	std::vsnprintf(text, sizeof(text), format, args);
	writeLine(severity, "%s: %s", prefix, text);
}

} // namespace livekit::detail
