// The host's log levels (libobs's blog) and the most verbose one a LiveKit
// log level lets through; shared by both backends.
#pragma once

#include <livekit/livekit.h>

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

} // namespace livekit::detail
