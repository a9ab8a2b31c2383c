// A development stand-in for the Nerla access service: answers
// POST /api/conferencing/monitor on loopback from a small file of meetings,
// and on request misbehaves in the ways a real service or network can.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace nerla_dev {

// The sentence of the 404 answer for a meeting code that the file lacks.
extern const char kUnknownMeetingError[];

// How the service answers for one meeting.
enum class Behaviour {
	Normal,       // checks password and invite, then success or a 403
	Redirect,     // 302 to another path, with a success body that must be ignored
	RedirectLoop, // 302 back to the same path
	HtmlError,    // 500 with an HTML page
	Slow,         // waits delay_ms, then answers as Normal
	NeverAnswer,  // reads the request and never answers until the service stops
	CloseMidBody, // announces a body, sends part of it and closes the connection
	HugeBody,     // a success answer of about 50 MB
	InvalidUtf8,  // a success answer whose token holds a byte that is not UTF-8
	EndlessBody,  // a 200 that streams 1 MB chunks until the client goes
	Trickle,      // a 200 that sends one byte every 200 ms until the client goes
	Fixed,        // exactly the status, content type and body given in the file
};

// The behaviour's name in the meetings file ("normal", "redirect", ...).
const char *BehaviourName(Behaviour behaviour);

struct Meeting {
	std::string code;
	std::string password;     // empty: no password needed
	std::string invite_token; // empty: no invite link
	std::string token;        // the fixed token handed out, unless mint_token
	// With mint_token each admitted request gets a LiveKit access token of
	// its own, for livekit_room (else room_name), signed with the service's
	// LiveKit key and secret.
	bool mint_token = false;
	std::string livekit_room;
	std::string ws_url;
	bool has_room = false;
	std::string room_name;
	bool has_sources = false;
	std::string sources_json; // the file's "sources" array, passed on verbatim
	Behaviour behaviour = Behaviour::Normal;
	int delay_ms = 2000;
	int status = 200;
	std::string content_type = "application/json";
	std::string body;
};

// The LiveKit key pair that signs minted tokens.
struct LiveKitKeys {
	std::string api_key;
	std::string api_secret;
};

// Reads the meetings file format documented in README.md. On failure returns
// false and says why in error. keys receives the file's "livekit" member.
bool ParseMeetings(const std::string &json, std::vector<Meeting> &meetings, std::string &error);
bool ParseMeetings(const std::string &json, std::vector<Meeting> &meetings, LiveKitKeys &keys, std::string &error);
bool LoadMeetings(const std::string &path, std::vector<Meeting> &meetings, std::string &error);
bool LoadMeetings(const std::string &path, std::vector<Meeting> &meetings, LiveKitKeys &keys, std::string &error);

// One request as the service received it.
struct ReceivedRequest {
	std::string method;
	std::string path;
	std::string content_type;
	std::string body;
};

struct ServiceOptions {
	// With both set the service speaks TLS with this certificate and key.
	std::string cert_path;
	std::string key_path;
	// Receives one line per answered request; never secrets.
	std::function<void(const std::string &)> log;
	// Signs the tokens of meetings that mint them.
	LiveKitKeys keys;
	// When set, the server address handed out by meetings that mint tokens.
	std::string livekit_url;
	// Lifetime of a minted token.
	int token_ttl_s = 6 * 3600;
};

// False, with the reason, when a meeting mints tokens but no key pair is
// configured.
bool CheckMinting(const std::vector<Meeting> &meetings, const ServiceOptions &options, std::string &error);

class DevService {
public:
	explicit DevService(std::vector<Meeting> meetings, ServiceOptions options = {});
	~DevService();
	DevService(const DevService &) = delete;
	DevService &operator=(const DevService &) = delete;

	// Binds 127.0.0.1 on port (0: any free port) and serves on a thread of
	// its own. Returns the bound port, or -1 (also when CheckMinting fails).
	int Start(int port = 0);
	// Releases waiting answers, stops the server and joins its thread.
	void Stop();
	int port() const { return port_; }

	std::vector<ReceivedRequest> Requests() const;

private:
	void Handle(const httplib::Request &request, httplib::Response &response);
	void Answer(const ReceivedRequest &request, httplib::Response &response, std::string &what);
	// An answer in the making, for the meeting a request names.
	struct Reply;
	// True when the meeting's behaviour has answered in its own way.
	bool AnswerAsBehaves(Reply &reply);
	// A normal meeting's answer: admitted, or why not.
	void AnswerAdmission(Reply &reply) const;
	// The token and server address an admitted request gets: the meeting's
	// own, or a token minted for participant_name. False when signing failed.
	bool Grant(const Meeting &meeting, const std::string &participant_name, std::string &token, std::string &ws_url,
		   std::string &what) const;
	void Log(const std::string &line) const;
	// Waits up to ms, or less when the service stops; true when stopping.
	bool WaitOrStop(int ms);
	bool IsStopping() const;

	std::vector<Meeting> meetings_;
	ServiceOptions options_;
	std::unique_ptr<httplib::Server> server_;
	std::thread thread_;
	int port_ = -1;
	std::atomic<bool> listen_returned_{false};

	mutable std::mutex mutex_;
	std::condition_variable stop_cv_;
	bool stopping_ = false;
	std::vector<ReceivedRequest> requests_;
};

} // namespace nerla_dev
