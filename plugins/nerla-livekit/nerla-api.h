// Watch access: turns a meeting link, a password and a display name into one
// request to the Nerla service, and its answer into a LiveKit token, server
// address, room name and source list, or into one sentence for the user.
#pragma once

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

// Asks the service for watch access. Returns an empty text on success, else
// the sentence to show; out is to be discarded on failure. Blocks for at most
// the transfer's ten seconds.
#include <atomic>
std::string NerlaFetchWatchAccess(const std::string &link, const std::string &password, const std::string &name,
				  NerlaWatchAccess &out, const std::atomic<bool> *cancel = nullptr);

// The link and name checks alone: an empty text, or the first fault's sentence.
std::string NerlaParseMeetingLink(const std::string &link, const std::string &name, NerlaMeetingLink &out);

// The answer's evaluation once a transfer has completed, given the HTTP status
// and the body: an empty text on success, else the sentence.
std::string NerlaEvaluateAnswer(long long status, const std::string &body, NerlaWatchAccess &out);

// The request body, members in the service's order, optional ones left out
// when empty.
std::string NerlaRequestBody(const NerlaMeetingLink &link, const std::string &password);

std::string Trimmed(const std::string &text);
size_t WriteBody(char *data, size_t size, size_t count, void *buffer);
std::string SaidPlainly(const std::string &code, const std::string &fallback);
