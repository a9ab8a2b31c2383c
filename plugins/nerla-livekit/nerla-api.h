// Watch access: turns a meeting link, a password and a display name into one
// request to the Nerla service, and its answer into a LiveKit token, server
// address, room name and source list, or into one sentence for the user.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

struct NerlaWatchSource {
	std::string identity;
	std::string name;
	bool online = false;
};

struct NerlaWatchAccess {
	std::string token;
	std::string ws_url;
	std::string room_name;
	std::vector<NerlaWatchSource> watch_sources;
};

// What a checked meeting link and display name yield for the request.
struct NerlaMeetingLink {
	std::string base_address; // scheme and host, for loopback hosts an optional port
	std::string meeting_code;
	std::string invite_token;
	std::string participant_name; // trimmed
};

// The longest answer read; real answers are a few kilobytes.
constexpr size_t kNerlaMaxAnswerBytes = 4u * 1024u * 1024u;

// The longest display name, in characters; OBS 29's text field does not
// enforce a maximum length.
constexpr size_t kNerlaMaxNameCharacters = 25;

// Asks the service for watch access. Returns an empty text on success, else
// the sentence to show; out is to be discarded on failure. Blocks for at most
// the transfer's ten seconds, or until *cancel turns true (checked every
// 100 ms; the result is then the text of "Nerla.Playout.Cancelled").
std::string NerlaFetchWatchAccess(const std::string &link, const std::string &password, const std::string &name,
				  NerlaWatchAccess &out, const std::atomic<bool> *cancel = nullptr);

// The link and name checks alone: an empty text, or the first fault's sentence.
std::string NerlaParseMeetingLink(const std::string &link, const std::string &name, NerlaMeetingLink &out);

// The answer's evaluation once a transfer has completed, given the HTTP status
// and the body: an empty text on success, else the sentence.
std::string NerlaEvaluateAnswer(long long status, const std::string &body, NerlaWatchAccess &out);

// The request body, members in the service's order, optional ones left out
// when empty. Every member must be sendable (NerlaRequestSendable): libobs
// silently leaves out a member that is not UTF-8.
std::string NerlaRequestBody(const NerlaMeetingLink &link, const std::string &password);

// An empty text when every member of the request is UTF-8 without a NUL
// byte, else the sentence that says so.
std::string NerlaRequestSendable(const NerlaMeetingLink &link, const std::string &password);

// Whether libobs's JSON parser would take text without a complaint, which it
// logs with the text near the fault (possibly a token): well-formed UTF-8
// JSON, no NUL character, integers within 64 bits, nesting at most 64 deep.
bool NerlaIsCleanJson(const std::string &text);

std::string Trimmed(const std::string &text);
// Appends to the std::string buffer; past kNerlaMaxAnswerBytes, or when
// memory runs out, returns a short count, which stops the transfer.
size_t WriteBody(char *data, size_t size, size_t count, void *buffer) noexcept;
std::string SaidPlainly(const std::string &code, const std::string &fallback);
