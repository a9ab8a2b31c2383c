// The transfer's ten-second limit: a service that was reached and did not
// finish its answer is told from one that was never reached.
#include "api-env.h"
#include "dev-service.h"
#include "nerla-api.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A socket closed when it goes.
struct Fd {
	int fd = -1;
	explicit Fd(int fd) : fd(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd >= 0)
			close(fd);
	}
};

// A loopback listener on a free port; the port, or 0.
int Listen(const Fd &socket_fd, int backlog)
{
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	if (socket_fd.fd < 0 || bind(socket_fd.fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
	    listen(socket_fd.fd, backlog) != 0 ||
	    getsockname(socket_fd.fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
		return 0;
	return ntohs(address.sin_port);
}

// Accepts one connection, reads the request's head, writes reply (maybe
// nothing) and then holds the connection open without a word until stop.
class StallingService {
public:
	explicit StallingService(std::string reply) : reply_(std::move(reply))
	{
		port_ = Listen(listener_, 4);
		if (port_ > 0)
			thread_ = std::thread([this] { Serve(); });
	}
	~StallingService()
	{
		stop_ = true;
		shutdown(listener_.fd, SHUT_RDWR);
		if (thread_.joinable())
			thread_.join();
	}
	int port() const { return port_; }
	bool asked() const { return asked_.load(); }

private:
	void Serve()
	{
		Fd client(accept(listener_.fd, nullptr, nullptr));
		if (client.fd < 0)
			return;
		std::string head;
		char buffer[4096];
		while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
			const ssize_t got = recv(client.fd, buffer, sizeof(buffer), 0);
			if (got <= 0)
				return;
			head.append(buffer, static_cast<size_t>(got));
		}
		asked_ = true;
		if (!reply_.empty() && send(client.fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0)
			return;
		while (!stop_)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}

	Fd listener_{socket(AF_INET, SOCK_STREAM, 0)};
	std::string reply_;
	int port_ = 0;
	std::atomic<bool> stop_{false};
	std::atomic<bool> asked_{false};
	std::thread thread_;
};

// A listener whose queue is full and that never accepts: the kernel drops
// further connection attempts, so a client's connect never completes.
class FullQueue {
public:
	FullQueue()
	{
		port_ = Listen(listener_, 0);
		if (port_ <= 0)
			return;
		// Fill the queue (a backlog of 0 holds one connection) and a spare,
		// so that the client's attempt is certainly left unanswered.
		for (Fd &filler : fillers_) {
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			address.sin_port = htons(static_cast<uint16_t>(port_));
			filler.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
			connect(filler.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
		}
	}
	int port() const { return port_; }

private:
	Fd listener_{socket(AF_INET, SOCK_STREAM, 0)};
	Fd fillers_[2]{Fd(-1), Fd(-1)};
	int port_ = 0;
};

std::string LinkTo(int port, const char *code = "abc")
{
	return "http://127.0.0.1:" + std::to_string(port) + "/meet/" + code;
}

struct Outcome {
	std::string sentence;
	std::chrono::steady_clock::duration elapsed{};
};

Outcome Ask(const std::string &link)
{
	NerlaWatchAccess out;
	const auto start = std::chrono::steady_clock::now();
	Outcome outcome;
	outcome.sentence = NerlaFaultSentence(NerlaFetchWatchAccess(link, "", "Ann", out));
	outcome.elapsed = std::chrono::steady_clock::now() - start;
	return outcome;
}

} // namespace

// All of them at once: each waits out the ten seconds.
TEST(ExchangeTimeout, ReachedButSilentIsToldFromNeverReached)
{
	std::unique_ptr<nerla_dev::DevService> held = StartNeverAnsweringService();
	ASSERT_NE(held, nullptr);
	StallingService silent("");
	StallingService headers_only("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
				     "Content-Length: 200\r\n\r\n{\"success\":");
	FullQueue unreachable;
	ASSERT_GT(silent.port(), 0);
	ASSERT_GT(headers_only.port(), 0);
	ASSERT_GT(unreachable.port(), 0);

	const std::string no_answer = Text("Nerla.Playout.NoAnswer");
	const std::string not_reached =
		Text("Nerla.Playout.Failed") + " " + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
	ASSERT_NE(no_answer, "Nerla.Playout.NoAnswer");
	struct Case {
		const char *what;
		std::string link;
		std::string expected;
		Outcome outcome;
	} cases[] = {
		{"service holds the request", LinkTo(held->port(), "hang"), no_answer, {}},
		{"accepts and never answers", LinkTo(silent.port()), no_answer, {}},
		{"answers headers, then stalls", LinkTo(headers_only.port()), no_answer, {}},
		{"connection never made", LinkTo(unreachable.port()), not_reached, {}},
	};
	std::vector<std::thread> clients;
	for (Case &c : cases)
		clients.emplace_back([&c] { c.outcome = Ask(c.link); });
	for (std::thread &client : clients)
		client.join();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.outcome.sentence, c.expected);
		// Which time-out is configured, not how fast: 10 s, neither 5 nor 30.
		EXPECT_GE(c.outcome.elapsed, std::chrono::seconds(9));
		EXPECT_LE(c.outcome.elapsed, std::chrono::seconds(20));
	}
	// The silent ones had the request in full: they were reached.
	EXPECT_EQ(held->Requests().size(), 1u);
	EXPECT_TRUE(silent.asked());
	EXPECT_TRUE(headers_only.asked());
	// The destructors must not wait for the held requests to end by themselves.
}
