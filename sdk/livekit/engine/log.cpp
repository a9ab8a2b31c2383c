// The backend's log and the engine's, with tokens hidden.
#include "engine.h"

#include <atomic>
#include <cctype>
#include <cstring>

namespace livekit::engine {

namespace {

std::atomic<int> threshold{LogWarning};

} // namespace

void setLogThreshold(int level)
{
	threshold = level;
}

void logf(int severity, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	detail::writeLog("livekit", threshold.load(), severity, format, args);
	va_end(args);
}

// Tokens travel in URLs (access_token=...) and as JWTs; neither may reach the
// host's log through an engine message.
std::string redact(std::string text)
{
	static const char *const keys[] = {"access_token=", "token="};
	for (const char *key : keys) {
		std::size_t at = 0;
		while ((at = text.find(key, at)) != std::string::npos) {
			std::size_t begin = at + std::strlen(key);
			std::size_t end = begin;
			while (end < text.size() && text[end] != '&' && text[end] != ' ' && text[end] != '"' &&
			       text[end] != '\'')
				end++;
			text.replace(begin, end - begin, "[hidden]");
			at = begin;
		}
	}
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
		if (end < text.size() && text[end] == ']' && end - at > 24)
			text.replace(at + 1, end - at - 1, "bytes hidden");
		at++;
	}
	return text;
}

void logRecords(const proto::LogBatch &batch)
{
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
		detail::writeLine(severity, "livekit-engine: %s: %s", record.target().c_str(), message.c_str());
	}
}

} // namespace livekit::engine
