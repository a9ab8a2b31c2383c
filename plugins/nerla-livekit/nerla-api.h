// The access client: turns a meeting link, a password and a display name into
// one request to the Nerla service, and its answer into a LiveKit token,
// server address, room name and source list, or into a fault. It makes no
// sentence of its own: the module words faults in the user's language
// (nerla-sentences.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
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

enum class NerlaFaultKind {
	None,
	NotALink,
	NotANerlaServer, // detail: the link's host
	NoMeetingCode,
	NameRequired,
	NameTooLong,
	NotSendable,
	Failed, // detail: libcurl's text, if any
	Cancelled,
	BadAnswer,
	Redirect,
	// The service was reached, but its answer did not finish in time.
	NoAnswer,
	// Stays last: the module's sentences are indexed by kind.
	// The service said no. detail: its own words, secrets taken out; code:
	// its code; status: the HTTP status.
	Refused,
};

struct NerlaFault {
	NerlaFaultKind kind = NerlaFaultKind::None;
	std::string detail;
	std::string code;
	long long status = 0;

	NerlaFault() = default;
	explicit NerlaFault(NerlaFaultKind kind, std::string detail = std::string())
		: kind(kind), detail(std::move(detail))
	{
	}
	explicit operator bool() const { return kind != NerlaFaultKind::None; }
};

// The Nerla service hosts a link may name: lower case, no scheme, port or
// path. Built() are the ones this build was configured with.
struct NerlaServiceHosts {
	std::string production;
	std::string development;

	static NerlaServiceHosts Built();
};

// The longest answer read; real answers are a few kilobytes.
constexpr size_t kNerlaMaxAnswerBytes = 4u * 1024u * 1024u;

// The longest display name, in characters; OBS 29's text field does not
// enforce a maximum length.
constexpr size_t kNerlaMaxNameCharacters = 25;

// Asks the service for watch access; out is to be discarded on a fault.
// Blocks for at most the transfer's ten seconds, or until *cancel turns true
// (checked every 100 ms; the fault is then Cancelled).
NerlaFault NerlaFetchWatchAccess(const std::string &link, const std::string &password, const std::string &name,
				 NerlaWatchAccess &out, const std::atomic<bool> *cancel = nullptr,
				 const NerlaServiceHosts &hosts = NerlaServiceHosts::Built());

// The link and name checks alone.
NerlaFault NerlaParseMeetingLink(const std::string &link, const std::string &name, NerlaMeetingLink &out,
				 const NerlaServiceHosts &hosts = NerlaServiceHosts::Built());

// The answer's evaluation once a transfer has completed, given the HTTP status
// and the body. secrets: what the request carried, to be kept out of the
// service's words.
NerlaFault NerlaEvaluateAnswer(long long status, const std::string &body, NerlaWatchAccess &out,
			       const std::vector<std::string> &secrets = {});

// The request body, members in the service's order, optional ones left out
// when empty. Every member must be sendable (NerlaRequestSendable): libobs
// silently leaves out a member that is not UTF-8.
std::string NerlaRequestBody(const NerlaMeetingLink &link, const std::string &password);

// No fault when every member of the request is UTF-8 without a NUL byte.
NerlaFault NerlaRequestSendable(const NerlaMeetingLink &link, const std::string &password);

// Whether libobs's JSON parser would take text without a complaint, which it
// logs with the text near the fault (possibly a token): well-formed UTF-8
// JSON, no NUL character, integers within 64 bits, nesting at most 64 deep.
bool NerlaIsCleanJson(const std::string &text);

// Without leading and trailing spaces, tabs and line breaks.
std::string NerlaTrimmed(const std::string &text);

// Appends to the std::string buffer; past kNerlaMaxAnswerBytes, or when
// memory runs out, returns a short count, which stops the transfer.
size_t NerlaWriteBody(char *data, size_t size, size_t count, void *buffer) noexcept;
