/*
 * Decides whether a host takes a TCP connection before a single deadline, and splits a URL into
 * the host and port to try. NerlaProbe sets the deadline, gets the addresses from Resolve and
 * hands them to Connects in turn until one succeeds. A name goes through a shared table of
 * lookups, where callers wait on an entry that a background thread fills. The table and each entry
 * have their own locks, and the two are never held together.
 */
#include "nerla-reachable.h"
#include "nerla-background.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
	int family = 0;
	int type = 0;
	int protocol = 0;
	sockaddr_storage storage = {};
	socklen_t size = 0;
};

std::vector<Address> Copied(const addrinfo *list)
{
	std::vector<Address> addresses;
	for (const addrinfo *item = list; item; item = item->ai_next) {
		// Keeps the memcpy below within the fixed storage.
		if (item->ai_addrlen > sizeof(sockaddr_storage))
			continue;
		Address address;
		address.family = item->ai_family;
		address.type = item->ai_socktype;
		address.protocol = item->ai_protocol;
		std::memcpy(&address.storage, item->ai_addr, item->ai_addrlen);
		address.size = item->ai_addrlen;
		addresses.push_back(address);
	}
	return addresses;
}

// A name being resolved on a thread of the module's own, counted like the
// rest of the background work. A waiter that gives up leaves it running; a
// later probe of the same host and port waits for that one instead of
// starting another, so that an unanswering resolver holds one thread.
struct Lookup {
	std::mutex mutex;
	std::condition_variable done_cv;
	bool done = false;
	std::vector<Address> addresses;
};

// The lookups in flight, by host and port. Never destroyed: a resolver
// thread may end after the statics.
struct Lookups {
	std::mutex mutex;
	std::map<std::string, std::shared_ptr<Lookup>> pending;
};

Lookups &InFlight()
{
	static Lookups *lookups = new Lookups;
	return *lookups;
}

void RunLookup(const std::string &key, const std::string &host, const std::string &service,
	       const std::shared_ptr<Lookup> &lookup)
{
	addrinfo hints = {};
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICSERV;
	addrinfo *result = nullptr;
	std::vector<Address> addresses;
	if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) == 0)
		addresses = Copied(result);
	if (result)
		freeaddrinfo(result);
	{
		// The entry leaves the table before it is marked done: present waiters keep it through
		// their shared_ptr, while a later probe starts a fresh lookup instead of reading an old
		// answer.
		Lookups &lookups = InFlight();
		std::lock_guard<std::mutex> lock(lookups.mutex);
		auto it = lookups.pending.find(key);
		if (it != lookups.pending.end() && it->second == lookup)
			lookups.pending.erase(it);
	}
	std::lock_guard<std::mutex> lock(lookup->mutex);
	lookup->addresses = std::move(addresses);
	lookup->done = true;
	lookup->done_cv.notify_all();
}

// Never negative, because poll would take a negative time-out as "wait forever".
std::chrono::milliseconds Left(Clock::time_point until)
{
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
	return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The addresses of host:port, or none when the resolver has not answered by
// `until`. An address literal is read here; only a name waits for the
// resolver.
std::vector<Address> Resolve(const std::string &host, uint16_t port, Clock::time_point until)
{
	const std::string service = std::to_string(port);
	addrinfo hints = {};
	hints.ai_socktype = SOCK_STREAM;
	// AI_NUMERICHOST makes a name fail here at once rather than query the network.
	hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
	addrinfo *literal = nullptr;
	if (getaddrinfo(host.c_str(), service.c_str(), &hints, &literal) == 0) {
		std::vector<Address> addresses = Copied(literal);
		freeaddrinfo(literal);
		return addresses;
	}

	const std::string key = host + " " + service;
	std::shared_ptr<Lookup> lookup;
	{
		Lookups &lookups = InFlight();
		std::lock_guard<std::mutex> lock(lookups.mutex);
		std::shared_ptr<Lookup> &pending = lookups.pending[key];
		if (!pending) {
			pending = std::make_shared<Lookup>();
			auto started = pending;
			if (!NerlaRunInBackground("resolving a server's name", [key, host, service, started] {
				    RunLookup(key, host, service, started);
			    })) {
				// This ends the reference `pending`, so the function must return without touching
				// it again.
				lookups.pending.erase(key);
				return {};
			}
		}
		// Copied under the table's lock: once that is released, RunLookup may erase the slot
		// `pending` refers to.
		lookup = pending;
	}
	std::unique_lock<std::mutex> lock(lookup->mutex);
	if (!lookup->done_cv.wait_until(lock, until, [&] { return lookup->done; }))
		return {};
	// A copy, since other probes may be waiting for the same result.
	return lookup->addresses;
}

bool Connects(const Address &address, Clock::time_point until)
{
	const int fd = socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
	if (fd < 0)
		return false;
	bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.size) == 0;
	// A non-blocking connect normally ends here. Each poll takes the time still left, so
	// interruptions by signals don't extend the deadline.
	if (!connected && errno == EINPROGRESS) {
		pollfd watch = {fd, POLLOUT, 0};
		int ready;
		do
			ready = poll(&watch, 1, static_cast<int>(Left(until).count()));
		while (ready < 0 && errno == EINTR);
		int error = 0;
		socklen_t size = sizeof(error);
		// A refused connection also wakes poll; only a zero SO_ERROR means that it was made.
		connected = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
	}
	close(fd);
	return connected;
}

uint16_t DefaultPort(const std::string &scheme)
{
	if (scheme == "ws" || scheme == "http")
		return 80;
	if (scheme == "wss" || scheme == "https")
		return 443;
	return 0;
}

} // namespace

NerlaReach NerlaProbe(const std::string &host, uint16_t port, std::chrono::milliseconds timeout)
{
	// Shared by the lookup and all addresses: with 500 ms, a lookup of 300 ms leaves 200 ms for
	// every connect together.
	const Clock::time_point until = Clock::now() + timeout;
	for (const Address &address : Resolve(host, port, until)) {
		if (Left(until).count() == 0)
			break;
		if (Connects(address, until))
			return NerlaReach::Reachable;
	}
	return NerlaReach::Unreachable;
}

// The outputs may already be changed when this returns false.
bool NerlaServerAddress(const std::string &url, std::string &host, uint16_t &port)
{
	const size_t separator = url.find("://");
	if (separator == std::string::npos)
		return false;
	port = DefaultPort(url.substr(0, separator));
	const size_t start = separator + 3;
	std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
	// Drops any user part; without an '@', npos + 1 wraps to 0 and nothing is erased.
	authority.erase(0, authority.rfind('@') + 1);
	// An IPv6 literal is bracketed: its colons are not the port's.
	const size_t bracket = authority.rfind(']');
	// In "[::1]:7880" the search starts at the bracket, index 4, and finds the colon at 5.
	const size_t colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
	host = authority.substr(0, colon);
	if (colon != std::string::npos) {
		const std::string digits = authority.substr(colon + 1);
		// At most five digits, so stoul cannot overflow; 99999 gets past this and fails the range
		// check.
		if (digits.empty() || digits.size() > 5 ||
		    !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
			return false;
		const unsigned long given = std::stoul(digits);
		if (given == 0 || given > 65535)
			return false;
		port = static_cast<uint16_t>(given);
	}
	if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
		host = host.substr(1, host.size() - 2);
	// The port is still 0 when the scheme has no default and the URL gave none.
	return !host.empty() && port != 0;
}
