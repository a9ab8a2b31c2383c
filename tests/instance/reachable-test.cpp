// The probe a rejoin uses to notice a server that is back: a plain TCP
// connect on loopback, bounded, nothing sent.

#include "listener.h"
#include "nerla-reachable.h"
#include "obs-test-host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kTimeout{300};

double Seconds(Clock::duration d)
{
	return std::chrono::duration<double>(d).count();
}

} // namespace

TEST(ReachableTest, AListeningPortIsReachableAndTheProbeSendsNothing)
{
	LoopbackListener listener;
	ASSERT_TRUE(listener.ok());
	for (const char *host : {"127.0.0.1", "localhost"}) {
		const int before = listener.silent();
		EXPECT_EQ(NerlaProbe(host, listener.port(), kTimeout), NerlaReach::Reachable) << host;
		// The listener saw a connection that closed without a byte.
		EXPECT_TRUE(WaitUntil([&] { return listener.silent() == before + 1; })) << host;
	}
	EXPECT_EQ(listener.talkative(), 0);
}

// Refused at once, or not answering within the time-out, name resolution
// included: unreachable either way, and never held past its bound.
TEST(ReachableTest, WhatDoesNotTakeTheConnectionIsUnreachableWithinTheTimeOut)
{
	// A listener whose backlog is full: the kernel drops the SYN, as a
	// blackholed address would, and the connect hangs.
	LoopbackListener full(0, false, 0);
	ASSERT_TRUE(full.ok());
	const int queued = QueuedClient(full.port());
	ASSERT_GE(queued, 0);

	struct Case {
		const char *what;
		std::string host;
		uint16_t port;
		bool waits; // takes the whole time-out
	} cases[] = {
		{"a closed port", "127.0.0.1", ClosedLoopbackPort(), false},
		{"a listener that takes nothing more", "127.0.0.1", full.port(), true},
		{"a name that does not resolve", "nerla-no-such-host.invalid", 80, false},
	};
	for (const Case &c : cases) {
		const auto start = Clock::now();
		EXPECT_EQ(NerlaProbe(c.host, c.port, kTimeout), NerlaReach::Unreachable) << c.what;
		const double took = Seconds(Clock::now() - start);
		std::printf("%s: unreachable after %.3f s (time-out %.3f s)\n", c.what, took, Seconds(kTimeout));
		if (c.waits)
			EXPECT_GE(took, Seconds(kTimeout) * 0.9) << c.what;
		// A connect left to itself waits minutes for a dropped SYN.
		EXPECT_LT(took, Seconds(kTimeout) * 10) << c.what;
	}
	close(queued);
}

TEST(ReachableTest, TheServerOfAUrl)
{
	struct Case {
		const char *url;
		bool ok;
		const char *host;
		uint16_t port;
	} cases[] = {
		{"ws://127.0.0.1:7880/rtc", true, "127.0.0.1", 7880},
		{"wss://live.example.org", true, "live.example.org", 443},
		{"ws://live.example.org/path?x=1", true, "live.example.org", 80},
		{"https://live.example.org:8443/", true, "live.example.org", 8443},
		{"http://live.example.org#x", true, "live.example.org", 80},
		{"wss://[::1]:7881/rtc", true, "::1", 7881},
		{"wss://[::1]", true, "::1", 443},
		{"ws://user:pw@host:9", true, "host", 9},
		{"live.example.org:7880", false, "", 0},
		{"ftp://live.example.org", false, "", 0},
		{"ws://:7880", false, "", 0},
		{"ws://host:0", false, "", 0},
		{"ws://host:65536", false, "", 0},
		{"ws://host:+80", false, "", 0},
		{"ws://host:", false, "", 0},
	};
	for (const Case &c : cases) {
		std::string host;
		uint16_t port = 0;
		const bool ok = NerlaServerAddress(c.url, host, port);
		EXPECT_EQ(ok, c.ok) << c.url;
		if (ok && c.ok) {
			EXPECT_EQ(host, c.host) << c.url;
			EXPECT_EQ(port, c.port) << c.url;
		}
	}
}
