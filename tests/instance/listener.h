// A TCP listener on loopback for the probe's tests: it takes connections on
// a thread of its own and records what each sent before it closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

class LoopbackListener {
public:
	// Listens on `port` (0: a free one). With accepting false nobody takes
	// the connections, so that a backlog of `backlog` fills up.
	explicit LoopbackListener(uint16_t port = 0, bool accepting = true, int backlog = 16)
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		const int on = 1;
		setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(port);
		socklen_t size = sizeof(address);
		if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
		    listen(fd_, backlog) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
			close(fd_);
			fd_ = -1;
			return;
		}
		port_ = ntohs(address.sin_port);
		if (accepting)
			thread_ = std::thread([this] { Accept(); });
	}
	~LoopbackListener()
	{
		stop_.store(true);
		if (thread_.joinable())
			thread_.join();
		if (fd_ >= 0)
			close(fd_);
	}
	LoopbackListener(const LoopbackListener &) = delete;
	LoopbackListener &operator=(const LoopbackListener &) = delete;

	bool ok() const { return fd_ >= 0; }
	uint16_t port() const { return port_; }
	// Connections taken that closed without sending a byte, and those that sent.
	int silent() const { return silent_.load(); }
	int talkative() const { return talkative_.load(); }

private:
	void Accept()
	{
		while (!stop_.load()) {
			pollfd watch = {fd_, POLLIN, 0};
			if (poll(&watch, 1, 20) != 1)
				continue;
			const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (client < 0)
				continue;
			// Read until the peer closes: a probe sends nothing.
			char byte;
			pollfd peer = {client, POLLIN, 0};
			ssize_t got = -1;
			if (poll(&peer, 1, 2000) == 1)
				got = recv(client, &byte, 1, 0);
			if (got == 0)
				silent_.fetch_add(1);
			else if (got > 0)
				talkative_.fetch_add(1);
			close(client);
		}
	}

	int fd_ = -1;
	uint16_t port_ = 0;
	std::atomic<bool> stop_{false};
	std::atomic<int> silent_{0};
	std::atomic<int> talkative_{0};
	std::thread thread_;
};

// A loopback port nothing listens on, as the system just handed it out.
inline uint16_t ClosedLoopbackPort()
{
	LoopbackListener taken(0, false);
	return taken.port();
}

// Connects to a local port until the system has queued it, so that the
// listener's backlog is full.
inline int QueuedClient(uint16_t port)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(port);
	if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}
