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
			     "  --port 0 (the default) picks a free port; the port is printed and,\n"
			     "  with --port-file, written to that file once the service listens.\n");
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

} // namespace

int main(int argc, char **argv)
{
	std::string meetings_path;
	std::string port_file;
	nerla_dev::ServiceOptions options;
	int port = 0;
	bool quiet = false;

	for (int i = 1; i < argc; ++i) {
		std::string arg = argv[i];
		bool has_value = i + 1 < argc;
		if (arg == "--meetings" && has_value) {
			meetings_path = argv[++i];
		} else if (arg == "--port" && has_value) {
			char *end = nullptr;
			long value = std::strtol(argv[++i], &end, 10);
			if (!end || *end || value < 0 || value > 65535) {
				Usage();
				return 2;
			}
			port = static_cast<int>(value);
		} else if (arg == "--port-file" && has_value) {
			port_file = argv[++i];
		} else if (arg == "--cert" && has_value) {
			options.cert_path = argv[++i];
		} else if (arg == "--key" && has_value) {
			options.key_path = argv[++i];
		} else if (arg == "--quiet") {
			quiet = true;
		} else {
			Usage();
			return arg == "--help" || arg == "-h" ? 0 : 2;
		}
	}
	if (meetings_path.empty() || options.cert_path.empty() != options.key_path.empty()) {
		Usage();
		return 2;
	}

	std::vector<nerla_dev::Meeting> meetings;
	std::string error;
	if (!nerla_dev::LoadMeetings(meetings_path, meetings, error)) {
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
	if (!port_file.empty() && !WritePortFile(port_file, bound)) {
		std::fprintf(stderr, "nerla-dev-service: cannot write %s\n", port_file.c_str());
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
