// Whether a server takes a TCP connection: a plain connect, nothing sent,
// for a rejoin to notice a server that is back. It waits up to its time-out
// for the name (resolved on a background thread) and the connect: never
// call it on OBS's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

enum class NerlaReach { Reachable, Unreachable };

// Connects to host:port (a name or an IP literal) and closes at once; what
// does not answer within `timeout`, name resolution included, is
// unreachable.
NerlaReach NerlaProbe(const std::string &host, uint16_t port, std::chrono::milliseconds timeout);

// The host and port of a server's URL (ws, wss, http, https; the scheme's
// port unless one is given). False when the URL names none.
bool NerlaServerAddress(const std::string &url, std::string &host, uint16_t &port);
