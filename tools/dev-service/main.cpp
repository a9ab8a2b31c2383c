// nerla-dev-service: serves the watch-access exchange on loopback from a
// meetings file, for the demo and the end-to-end tests.
#include "dev-service.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void Usage()
{
	std::fprintf(stderr, "usage: nerla-dev-service --meetings FILE [--port N] [--port-file FILE]\n"
			     "                         [--cert FILE --key FILE] [--quiet]\n"
			     "                         [--api-key KEY --api-secret-file FILE]\n"
			     "                         [--livekit-url URL] [--token-ttl SECONDS]\n"
			     "  --port 0 (the default) picks a free port; the port is printed and,\n"
			     "  with --port-file, written to that file once the service listens.\n"
			     "  The key pair signs the tokens of meetings with \"mintToken\"; the secret\n"
			     "  may also come from LIVEKIT_API_SECRET or the meetings file.\n");
}

bool WritePortFile(const std::string &path, int port)
{
	// Written beside the target and renamed, so that a reader never sees
	// a half-written number.
	std::string temporary = path + ".tmp";
	{
		std::ofstream file(temporary, std::ios::trunc);
		if (!file)
			return false;
		file << port << "\n";
		if (!file)
			return false;
	}
	return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The first line of a file, without its line end.
bool ReadSecretFile(const std::string &path, std::string &secret)
{
	std::ifstream file(path, std::ios::binary);
	if (!file)
		return false;
	std::getline(file, secret);
	while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' '))
		secret.pop_back();
	return !secret.empty();
}

// What the command line asks for.
struct Command {
	std::string meetings_path;
	std::string port_file;
	nerla_dev::ServiceOptions options;
	int port = 0;
	bool quiet = false;
	std::string api_key;
	std::string secret_file;
};

// A number of the command line within [low, high].
bool ReadNumber(const char *text, long low, long high, long &value)
{
	char *end = nullptr;
	value = std::strtol(text, &end, 10);
	return end && !*end && value >= low && value <= high;
}

// Where the value of an option that takes a text goes; null for another.
std::string *TextOption(const std::string &arg, Command &command)
{
	const std::pair<const char *, std::string *> texts[] = {
		{"--meetings", &command.meetings_path},
		{"--port-file", &command.port_file},
		{"--cert", &command.options.cert_path},
		{"--key", &command.options.key_path},
		{"--api-key", &command.api_key},
		{"--api-secret-file", &command.secret_file},
		{"--livekit-url", &command.options.livekit_url},
	};
	for (const auto &[flag, field] : texts)
		if (arg == flag)
			return field;
	return nullptr;
}

// -1 when the command is good, else the program's exit code.
int ParseCommand(int argc, char **argv, Command &command)
{
	nerla_dev::ServiceOptions &options = command.options;
	for (int i = 1; i < argc; ++i) {
		std::string arg = argv[i];
		bool has_value = i + 1 < argc;
		long value = 0;
		if (std::string *field = TextOption(arg, command); field && has_value) {
			*field = argv[++i];
		} else if (arg == "--port" && has_value) {
			if (!ReadNumber(argv[++i], 0, 65535, value)) {
				Usage();
				return 2;
			}
			command.port = static_cast<int>(value);
		} else if (arg == "--token-ttl" && has_value) {
			if (!ReadNumber(argv[++i], 60, 7 * 24 * 3600, value)) {
				Usage();
				return 2;
			}
			options.token_ttl_s = static_cast<int>(value);
		} else if (arg == "--quiet") {
			command.quiet = true;
		} else {
			Usage();
			return arg == "--help" || arg == "-h" ? 0 : 2;
		}
	}
	if (command.meetings_path.empty() || options.cert_path.empty() != options.key_path.empty()) {
		Usage();
		return 2;
	}
	return -1;
}

// The command line and the environment come before the file. The secret is
// never taken from the command line, where every user could read it.
bool TakeKeys(const Command &command, nerla_dev::LiveKitKeys &keys)
{
	if (!command.api_key.empty())
		keys.api_key = command.api_key;
	if (!command.secret_file.empty()) {
		if (!ReadSecretFile(command.secret_file, keys.api_secret)) {
			std::fprintf(stderr, "nerla-dev-service: cannot read a secret from %s\n",
				     command.secret_file.c_str());
			return false;
		}
	} else if (const char *secret = std::getenv("LIVEKIT_API_SECRET"); secret && *secret) {
		keys.api_secret = secret;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	Command command;
	if (int code = ParseCommand(argc, argv, command); code >= 0)
		return code;
	nerla_dev::ServiceOptions &options = command.options;
	const int port = command.port;
	const bool quiet = command.quiet;

	std::vector<nerla_dev::Meeting> meetings;
	std::string error;
	if (!nerla_dev::LoadMeetings(command.meetings_path, meetings, options.keys, error)) {
		std::fprintf(stderr, "nerla-dev-service: %s\n", error.c_str());
		return 1;
	}
	if (!TakeKeys(command, options.keys))
		return 1;
	if (!nerla_dev::CheckMinting(meetings, options, error)) {
		std::fprintf(stderr, "nerla-dev-service: %s\n", error.c_str());
		return 1;
	}
	if (!quiet)
		options.log = [](const std::string &line) {
			std::fprintf(stderr, "nerla-dev-service: %s\n", line.c_str());
		};

	// Blocked before any thread starts, so that every thread inherits the
	// mask and only sigwait below sees the signals.
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &signals, nullptr);

	nerla_dev::DevService service(std::move(meetings), options);
	int bound = service.Start(port);
	if (bound < 0) {
		std::fprintf(stderr, "nerla-dev-service: cannot listen on 127.0.0.1 port %d\n", port);
		return 1;
	}
	if (!command.port_file.empty() && !WritePortFile(command.port_file, bound)) {
		std::fprintf(stderr, "nerla-dev-service: cannot write %s\n", command.port_file.c_str());
		service.Stop();
		return 1;
	}
	std::printf("nerla-dev-service listening on %s://127.0.0.1:%d\n", options.cert_path.empty() ? "http" : "https",
		    bound);
	std::fflush(stdout);

	int received = 0;
	sigwait(&signals, &received);
	service.Stop();
	if (!quiet)
		std::fprintf(stderr, "nerla-dev-service: stopped (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
	return 0;
}
