// The whole exchange against the development service on loopback, in this
// process: what the service received and what the call returned.
#include "api-env.h"
#include "dev-service.h"
#include "nerla-api.h"
#include "obs-test-host.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

// Each code is the last path segment of a link built by Link(), and so selects the behaviour a
// test wants. In "full", the second source has no identity, so a client should end up with three
// of the four. The error of "echo-call" repeats what its test sends: the meeting code, the
// password and the invite. The fixed bodies are JSON inside JSON, hence the escaped quotes.
const char kMeetings[] = R"({"meetings": [
	{"code": "full", "password": "pw", "inviteToken": "inv 1", "token": "tok-full",
	 "wsUrl": "ws://127.0.0.1:7880/full-room", "room": "Main hall",
	 "sources": [{"identity": "cam", "name": "Camera", "isOnline": true},
		     {"name": "nobody"},
		     {"identity": "slides"},
		     {"identity": "desk", "name": "Desk", "isOnline": false}]},
	{"code": "bare", "token": "tok-bare", "wsUrl": "ws://127.0.0.1:7880/bare"},
	{"code": "redirect", "token": "t", "wsUrl": "ws://x", "behaviour": "redirect"},
	{"code": "loop", "behaviour": "redirect-loop"},
	{"code": "html", "behaviour": "html-error"},
	{"code": "slow", "token": "tok-slow", "wsUrl": "ws://x", "behaviour": "slow", "delayMs": 300},
	{"code": "cut", "token": "tok-cut", "wsUrl": "ws://x", "behaviour": "close-mid-body"},
	{"code": "huge", "token": "tok-huge", "wsUrl": "ws://127.0.0.1:7880/huge", "behaviour": "huge-body"},
	{"code": "utf8", "token": "tok", "wsUrl": "ws://x", "behaviour": "invalid-utf8"},
	{"code": "json-redirect", "behaviour": "fixed", "status": 307,
	 "body": "{\"success\":true,\"data\":{\"token\":\"t\",\"wsUrl\":\"ws://x\"}}"},
	{"code": "400-true", "behaviour": "fixed", "status": 400,
	 "body": "{\"success\":true,\"data\":{\"token\":\"t\",\"wsUrl\":\"ws://x\"}}"},
	{"code": "own-code", "behaviour": "fixed", "status": 409,
	 "body": "{\"success\":false,\"error\":\"Room is full.\",\"code\":\"room_full_no_text\"}"},
	{"code": "no-token", "behaviour": "fixed", "status": 200,
	 "body": "{\"success\":true,\"data\":{\"token\":\"\",\"wsUrl\":\"ws://x\"}}"},
	{"code": "no-ws", "token": "t", "wsUrl": ""},
	{"code": "html-200", "behaviour": "fixed", "status": 200, "contentType": "text/html",
	 "body": "<html><body>Sign in</body></html>"},
	{"code": "401-plain", "behaviour": "fixed", "status": 401, "contentType": "text/plain", "body": "Unauthorized"},
	{"code": "echo-call", "behaviour": "fixed", "status": 400,
	 "body": "{\"success\":false,\"error\":\"No meeting echo-call for open-sesame, pw1 or inv-77.\"}"}
]})";

// One service is started for the suite and shared by its tests. Its list of received requests
// keeps growing across them, so a test looks only at the part its own exchange added, which
// Fetch() cuts out.
class Exchange : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		std::vector<nerla_dev::Meeting> meetings;
		std::string error;
		ASSERT_TRUE(nerla_dev::ParseMeetings(kMeetings, meetings, error)) << error;
		service_ = new nerla_dev::DevService(std::move(meetings));
		// Port 0 asks for a free port, and a result of zero or less means the service did not
		// start. Link() reads the chosen port back.
		ASSERT_GT(service_->Start(0), 0);
	}
	static void TearDownTestSuite()
	{
		delete service_;
		service_ = nullptr;
	}

	std::string Link(const std::string &code, const std::string &query = "")
	{
		// The query is appended as given, so it has to bring its own question mark and
		// percent-encoding.
		return "http://127.0.0.1:" + std::to_string(service_->port()) + "/meet/" + code + query;
	}

	// Runs one exchange; returns its result and the requests it caused.
	std::string Fetch(const std::string &link, const std::string &password, const std::string &name,
			  NerlaWatchAccess &out, std::vector<nerla_dev::ReceivedRequest> &received)
	{
		// Remembers how many requests came before, so that the new ones can be told apart. This
		// holds only while one exchange runs at a time; the threaded test therefore calls the
		// client directly.
		size_t before = service_->Requests().size();
		std::string result = NerlaFaultSentence(NerlaFetchWatchAccess(link, password, name, out));
		auto all = service_->Requests();
		// Replaces the old contents, so a test can pass the same vector to several calls.
		received.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
		return result;
	}

	// Looked up on each call, because the locale is not loaded until the global environment has
	// been set up.
	static std::string Failed() { return Text("Nerla.Playout.Failed"); }
	static std::string Unreadable() { return Text("Nerla.Playout.BadAnswer"); }

	static nerla_dev::DevService *service_;
};

nerla_dev::DevService *Exchange::service_ = nullptr;

TEST_F(Exchange, SendsOnePostWithTheBodyMembersThatApply)
{
	// A member is sent only when it has a value: an empty password or an empty invite is left out,
	// while a password of three blanks is kept unchanged. The invite is decoded from the query
	// first, so "a%2Bb+c" arrives as "a+b c": the escape gives a plus sign and the bare plus a
	// blank.
	struct {
		std::string password;
		std::string query;
		json body;
	} cases[] = {
		{"", "", {{"accessToken", "bare"}, {"participantName", "Ann Lee"}}},
		{"   ", "", {{"accessToken", "bare"}, {"participantName", "Ann Lee"}, {"password", "   "}}},
		{" p w ",
		 "?x=1&invite=a%2Bb+c",
		 {{"accessToken", "bare"},
		  {"participantName", "Ann Lee"},
		  {"password", " p w "},
		  {"inviteToken", "a+b c"}}},
		{"", "?invite=", {{"accessToken", "bare"}, {"participantName", "Ann Lee"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.body.dump());
		NerlaWatchAccess out;
		std::vector<nerla_dev::ReceivedRequest> received;
		// The name is given with blanks around it and expected as "Ann Lee", whereas the password
		// " p w " has to arrive untrimmed.
		EXPECT_EQ(Fetch(Link("bare", c.query), c.password, " Ann Lee\t", out, received), "");
		// Fatal, since the checks below read the first request.
		ASSERT_EQ(received.size(), 1u);
		EXPECT_EQ(received[0].method, "POST");
		EXPECT_EQ(received[0].path, "/api/conferencing/monitor");
		EXPECT_EQ(received[0].content_type, "application/json");
		// Parsing without exceptions gives a discarded value for bad JSON, which the next check
		// reports along with the raw body.
		json sent = json::parse(received[0].body, nullptr, false);
		ASSERT_FALSE(sent.is_discarded()) << received[0].body;
		// Equality of the objects: the same members, nothing more.
		EXPECT_EQ(sent, c.body);
	}
}

TEST_F(Exchange, SuccessFillsTheRecord)
{
	NerlaWatchAccess out;
	std::vector<nerla_dev::ReceivedRequest> received;
	ASSERT_EQ(Fetch(Link("full"), "pw", "Ann", out, received), "");
	EXPECT_EQ(out.token, "tok-full");
	EXPECT_EQ(out.ws_url, "ws://127.0.0.1:7880/full-room");
	EXPECT_EQ(out.room_name, "Main hall");
	// Four sources were configured; the one without an identity is dropped and the others keep
	// their order.
	ASSERT_EQ(out.watch_sources.size(), 3u);
	EXPECT_EQ(out.watch_sources[0].identity, "cam");
	EXPECT_EQ(out.watch_sources[0].name, "Camera");
	EXPECT_TRUE(out.watch_sources[0].online);
	EXPECT_EQ(out.watch_sources[1].identity, "slides");
	EXPECT_EQ(out.watch_sources[1].name, "slides");
	EXPECT_FALSE(out.watch_sources[1].online);
	EXPECT_EQ(out.watch_sources[2].identity, "desk");
	EXPECT_EQ(out.watch_sources[2].name, "Desk");

	// A meeting without room or sources still succeeds and leaves those fields empty.
	NerlaWatchAccess bare;
	ASSERT_EQ(Fetch(Link("bare"), "", "Ann", bare, received), "");
	EXPECT_EQ(bare.token, "tok-bare");
	EXPECT_EQ(bare.room_name, "");
	EXPECT_TRUE(bare.watch_sources.empty());

	// A matching invite admits without the password.
	NerlaWatchAccess invited;
	// The plus in the query decodes to a blank, which gives the configured token "inv 1".
	EXPECT_EQ(Fetch(Link("full", "?invite=inv+1"), "", "Ann", invited, received), "");
	EXPECT_EQ(invited.token, "tok-full");
}

TEST_F(Exchange, FailuresGiveTheirSentences)
{
	// The request count matters as much as the sentence. One request shows that a redirect was not
	// followed and a failure not retried; zero shows that the input was turned down before
	// anything was sent. A wrong invite fails even beside the right password. In the echo row the
	// code, password and invite become "***", while "pw1" stays because it was not part of the
	// request. The expected texts can be looked up right in the table, since it is built while the
	// test runs.
	struct {
		const char *what;
		std::string link;
		std::string password;
		std::string expected;
		size_t requests;
	} cases[] = {
		{"wrong password", Link("full"), "nope", Text("Nerla.Playout.Error.wrong_password"), 1},
		{"invite not valid", Link("full", "?invite=other"), "pw", Text("Nerla.Playout.Error.invite_invalid"),
		 1},
		{"unknown meeting", Link("nowhere"), "", nerla_dev::kUnknownMeetingError, 1},
		{"redirect with a JSON body is not followed", Link("redirect"), "", Text("Nerla.Playout.Redirect"), 1},
		{"redirect loop", Link("loop"), "", Text("Nerla.Playout.Redirect"), 1},
		{"307 with a success body", Link("json-redirect"), "", Text("Nerla.Playout.Redirect"), 1},
		{"HTML error page", Link("html"), "", Text("Nerla.Playout.Refused") + " (HTTP 500)", 1},
		{"400 saying success", Link("400-true"), "", Text("Nerla.Playout.Refused") + " (HTTP 400)", 1},
		{"code without a locale text", Link("own-code"), "", "Room is full.", 1},
		{"empty token", Link("no-token"), "", Unreadable(), 1},
		{"empty wsUrl", Link("no-ws"), "", Unreadable(), 1},
		{"invalid UTF-8 in the answer", Link("utf8"), "", Unreadable(), 1},
		{"200 with an HTML page", Link("html-200"), "", Unreadable(), 1},
		{"401 without JSON", Link("401-plain"), "", Text("Nerla.Playout.Refused") + " (HTTP 401)", 1},
		{"answer past the size limit", Link("huge"), "", Unreadable(), 1},
		// Secrets of four bytes and more that the service echoes are hidden;
		// the locale's own sentences are left alone (see "redirect" above).
		{"service echoes the request", Link("echo-call", "?invite=inv-77"), "open-sesame",
		 "No meeting *** for ***, pw1 or ***.", 1},
		// libobs would drop such members from the request without a word.
		{"invite that is not UTF-8", Link("bare", "?invite=%C3%28"), "", Text("Nerla.Playout.NotSendable"), 0},
		{"invite with a NUL byte", Link("bare", "?invite=a%00b"), "", Text("Nerla.Playout.NotSendable"), 0},
		{"password that is not UTF-8", Link("bare"), "pw\xff", Text("Nerla.Playout.NotSendable"), 0},
		{"meeting code that is not UTF-8", Link("b\xe2\x82"), "", Text("Nerla.Playout.NotSendable"), 0},
		{"connection closed mid-body", Link("cut"), "", Failed() + " " + curl_easy_strerror(CURLE_PARTIAL_FILE),
		 1},
		{"link fault sends nothing", "http://127.0.0.1:1x/meet/abc", "", Text("Nerla.Playout.NotALink"), 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		NerlaWatchAccess out;
		std::vector<nerla_dev::ReceivedRequest> received;
		// An empty expectation would be satisfied by a success, so it is ruled out first.
		ASSERT_FALSE(c.expected.empty());
		EXPECT_EQ(Fetch(c.link, c.password, "Ann", out, received), c.expected);
		EXPECT_EQ(received.size(), c.requests);
		// Would catch a request sent on to another address, even if the count were right.
		for (const auto &r : received)
			EXPECT_EQ(r.path, "/api/conferencing/monitor");
	}
}

TEST_F(Exchange, SlowAnswerIsReadAndEvaluated)
{
	NerlaWatchAccess slow;
	std::vector<nerla_dev::ReceivedRequest> received;
	// The service delays this answer by 300 ms; the client has to wait for it and still return the
	// record.
	EXPECT_EQ(Fetch(Link("slow"), "", "Ann", slow, received), "");
	EXPECT_EQ(slow.token, "tok-slow");
}

TEST_F(Exchange, SeveralThreadsAtOnce)
{
	std::vector<std::thread> threads;
	// Both vectors get their full size before a thread starts. Each thread writes only the
	// elements at its own index and nothing is reallocated, so no lock is needed.
	std::vector<std::string> results(8);
	std::vector<NerlaWatchAccess> records(8);
	// Even indexes ask for "bare", which has no password, and odd ones for "full". Indexes 1 and 5
	// send the wrong password, while 3 and 7 send the right one. Successes and refusals thus run
	// side by side, and a mix-up between calls would show.
	for (size_t i = 0; i < results.size(); ++i)
		threads.emplace_back([&, i] {
			results[i] = NerlaFaultSentence(NerlaFetchWatchAccess(
				Link(i % 2 ? "full" : "bare"), i % 4 == 1 ? "nope" : "pw", "Ann", records[i]));
		});
	// The results may be read only after the threads that write them have finished.
	for (auto &t : threads)
		t.join();
	for (size_t i = 0; i < results.size(); ++i) {
		if (i % 4 == 1) {
			EXPECT_EQ(results[i], Text("Nerla.Playout.Error.wrong_password")) << i;
		} else {
			EXPECT_EQ(results[i], "") << i;
			EXPECT_EQ(records[i].token, i % 2 ? "tok-full" : "tok-bare") << i;
		}
	}
}

TEST(ExchangeTransport, RefusedConnectionGivesLibcurlsText)
{
	// A port that was just free: bound by a service that then stopped.
	int port = 0;
	{
		// The inner scope ends the probe before the client connects, so nothing should be
		// listening on its port any more.
		nerla_dev::DevService probe({});
		port = probe.Start(0);
		ASSERT_GT(port, 0);
	}
	NerlaWatchAccess out;
	// The sentence is the general failure text, a blank and libcurl's own description of the
	// error.
	EXPECT_EQ(NerlaFaultSentence(NerlaFetchWatchAccess("http://localhost:" + std::to_string(port) + "/meet/abc", "",
							   "Ann", out)),
		  Text("Nerla.Playout.Failed") + " " + curl_easy_strerror(CURLE_COULDNT_CONNECT));
	EXPECT_TRUE(out.token.empty());
}

TEST(ExchangeTransport, ServiceStopsWhileAnAnswerIsHeldBack)
{
	std::unique_ptr<nerla_dev::DevService> held = StartNeverAnsweringService();
	ASSERT_NE(held, nullptr);
	nerla_dev::DevService &service = *held;
	// Read before the service is stopped, while the port is known to be valid.
	const int port = service.port();
	std::string result;
	NerlaWatchAccess out;
	// The fetch blocks until the service answers or hangs up, so it needs its own thread while
	// this one stops the service.
	std::thread client([&] {
		result = NerlaFaultSentence(NerlaFetchWatchAccess(
			"http://127.0.0.1:" + std::to_string(port) + "/meet/hang", "", "Ann", out));
	});
	// Stopping earlier could refuse the connection outright, and the test would no longer cover a
	// request already being held.
	ASSERT_TRUE(WaitUntil([&] { return service.Requests().size() == 1; }));
	// Stopping releases the held request; the client then gets a 503 that
	// is not JSON, or a cut connection, never a success.
	service.Stop();
	// After the join, result can be read without a race.
	client.join();
	// Which outcome occurs depends on timing, so both are accepted. For the cut connection only
	// the start of the sentence is compared, since the libcurl text after it can vary.
	EXPECT_TRUE(result == Text("Nerla.Playout.Refused") + " (HTTP 503)" ||
		    result.rfind(Text("Nerla.Playout.Failed") + " ", 0) == 0)
		<< result;
}

} // namespace
