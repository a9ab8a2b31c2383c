// A real LiveKit server with publishers for the engine backend's tests:
// tests/livekit/stack.py run as a child process, which stops when its
// standard input closes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The engine sends ws:// through a configured proxy and ignores no_proxy;
// joins to the stack go to loopback directly.
void UnsetProxies();

struct Stack {
	// Publishers as stack.py's JSON options; viewers as IDENTITY@ROOM.
	bool start(const std::vector<nlohmann::json> &publishers, const std::vector<std::string> &viewers,
		   std::string *error);
	void stop();
	~Stack() { stop(); }
	// One command line to stack.py ("restart": the server again on its
	// ports, its publishers anew).
	bool send(const std::string &line);

	std::string url;
	std::string http_url;
	std::string api_key;
	std::string api_secret;
	std::string token(const std::string &identity) const;
	// A command for a browser guest, started as the publisher {"identity":
	// ..., "browser": true}: "camera-off", "camera-on", "microphone-off",
	// "microphone-on", "share-screen", "stop-share", "leave", ... (stack.py's
	// list). result: the guest's publications afterwards, as its page sees
	// them. False, with error set, when stack.py refused it or did not answer.
	bool command(const std::string &identity, const std::string &name, nlohmann::json *result, std::string *error);

	nlohmann::json info;

private:
	struct Child {
		int pid = -1;
		int stdin_fd = -1;
		int stdout_fd = -1;
	};
	static bool spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, Child &child,
			  std::string *error);
	static void end(Child &child);
	Child server_;
};
