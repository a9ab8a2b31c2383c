// The evaluation of the service's answer, given a status and a body.
#include "api-env.h"
#include "nerla-api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table below. With success set, the record fields are compared. Otherwise a
// non-null key means a looked-up text followed by literal, and a null key means literal alone. The
// three helpers fill the members by position, so adding or reordering a member here has to be
// matched in each of them.
struct AnswerCase {
	const char *what;
	long long status;
	std::string body;
	// Exactly one of: success, a locale key, or the service's own text.
	bool success;
	const char *key;
	// Does double duty: the whole expected sentence when key is null, or the tail after the key's
	// text, such as " (HTTP 400)", when key is set.
	std::string literal;
	// On success, the record.
	std::string token, ws_url, room;
	std::vector<NerlaWatchSource> sources;
};

// Bare members without braces, so a case can put them in its own data object and append more after
// a comma. Success() repeats both values as its expectation, so they have to change together.
const std::string kGood = R"("token":"tok","wsUrl":"ws://127.0.0.1:7880/r")";

// Expects the token and URL of kGood, so the body passed in has to contain it. Only the room and
// the sources vary from case to case.
AnswerCase Success(const char *what, long long status, std::string body, std::string room = "",
		   std::vector<NerlaWatchSource> sources = {})
{
	return {what,
		status,
		std::move(body),
		true,
		nullptr,
		"",
		"tok",
		"ws://127.0.0.1:7880/r",
		std::move(room),
		std::move(sources)};
}

// The key's text, followed by suffix.
AnswerCase Key(const char *what, long long status, std::string body, const char *key, std::string suffix = "")
{
	// The suffix is stored in literal, and the test appends it to the text looked up for the key.
	return {what, status, std::move(body), false, key, std::move(suffix), "", "", "", {}};
}

// In the table kUnreadable goes with status 200 and a body that yields no usable record. kRefused
// stands bare under status 200 and gains " (HTTP n)" under a 4xx or 5xx status.
const char kUnreadable[] = "Nerla.Playout.BadAnswer";
const char kRefused[] = "Nerla.Playout.Refused";

AnswerCase Said(const char *what, long long status, std::string body, std::string literal)
{
	// The null key makes the test compare the literal as it is, with no locale lookup.
	return {what, status, std::move(body), false, nullptr, std::move(literal), "", "", "", {}};
}

// Among the source items, an entry survives only if it is an object with a non-empty string
// identity, so eight items give four sources in their original order. A missing or empty name
// falls back to the identity, as "slides" and "desk" show. An absent isOnline, or one that is not
// a boolean such as "yes", counts as offline.
std::vector<AnswerCase> Cases()
{
	// One complete answer reused under several statuses, to show that the status can overrule the
	// body: 200 gives the record, 301 the redirect text and 400 a refusal, although the body says
	// success each time.
	const std::string ok = R"({"success":true,"data":{)" + kGood + "}}";
	// The rows pin an order of decisions. A status from 300 to 399 is a redirect whatever the body
	// holds, and a 4xx or 5xx is refused even if success is true. Under 200, success has to be the
	// JSON value true; "true" and 1 are refused. For a refusal, a code with a locale text wins,
	// then the service's error if it is a string, then the general text. Only after success is
	// accepted do a missing token, wsUrl or data object make the answer unreadable.
	return {
		Success("no room and no sources", 200, ok),
		Success("empty sources", 200, R"({"success":true,"data":{)" + kGood + R"(,"sources":[]}})"),
		Success("room name", 200, R"({"success":true,"data":{)" + kGood + R"(,"room":{"name":"Hall"}}})",
			"Hall"),
		Success("room that is not an object", 200,
			R"({"success":true,"data":{)" + kGood + R"(,"room":"Hall","sources":{"identity":"a"}}})"),
		Success("source items", 200, R"({"success":true,"data":{)" + kGood + R"(,"sources":[
				{"identity":"cam","name":"Camera","isOnline":true},
				{"name":"no identity","isOnline":true},
				{"identity":"","name":"empty identity"},
				{"identity":7,"name":"identity not a string"},
				{"identity":"slides"},
				{"identity":"desk","name":"","isOnline":"yes"},
				"not an object",
				{"identity":"last","name":"Last","isOnline":false}]}})",
			"",
			{{"cam", "Camera", true},
			 {"slides", "slides", false},
			 {"desk", "desk", false},
			 {"last", "Last", false}}),
		Success("status 0 is not looked at", 0, ok),
		Success("status 299 is not looked at", 299, ok),
		Success("unknown members ignored", 200,
			R"({"success":true,"extra":[1,2],"data":{)" + kGood + R"(,"more":{"x":1}}})"),
		Key("301 with a success body", 301, ok, "Nerla.Playout.Redirect"),
		Key("300", 300, "", "Nerla.Playout.Redirect"),
		Key("399 with an HTML body", 399, "<html></html>", "Nerla.Playout.Redirect"),
		Key("400 with success true", 400, ok, kRefused, " (HTTP 400)"),
		Said("400 with success true and an error", 400,
		     R"({"success":true,"error":"Not today","data":{)" + kGood + "}}", "Not today"),
		Key("500 HTML page", 500, "<!DOCTYPE html><html><body>oops</body></html>", kRefused, " (HTTP 500)"),
		Key("200 empty body", 200, "", kUnreadable),
		Key("200 truncated JSON", 200, ok.substr(0, ok.size() / 2), kUnreadable),
		Key("200 invalid UTF-8", 200, "{\"success\":true,\"data\":{\"token\":\"\x80\",\"wsUrl\":\"ws://x\"}}",
		    kUnreadable),
		Key("top-level array", 200, "[" + ok + "]", kUnreadable),
		Key("success absent, nothing said", 200, R"({"data":{)" + kGood + "}}", kRefused),
		Key("success as a string", 200, R"({"success":"true","data":{)" + kGood + "}}", kRefused),
		Key("success as a number", 200, R"({"success":1,"data":{)" + kGood + "}}", kRefused),
		Said("404 with only an error", 404, R"({"error":"No such meeting, sorry."})",
		     "No such meeting, sorry."),
		Key("code with a locale text wins over the error", 403,
		    R"({"success":false,"error":"Service text","code":"wrong_password"})",
		    "Nerla.Playout.Error.wrong_password"),
		Key("code with a locale text and no error", 200, R"({"code":"meeting_ended"})",
		    "Nerla.Playout.Error.meeting_ended"),
		Said("code without a locale text", 403,
		     R"({"success":false,"error":"Service text","code":"no_text_for_this_code"})", "Service text"),
		Key("code without a locale text and no error", 403,
		    R"({"success":false,"code":"no_text_for_this_code"})", kRefused, " (HTTP 403)"),
		Said("empty code", 403, R"({"success":false,"error":"Service text","code":""})", "Service text"),
		Said("code is not a string", 403, R"({"success":false,"error":"Service text","code":5})",
		     "Service text"),
		Key("error is not a string", 403, R"({"success":false,"error":["x"]})", kRefused, " (HTTP 403)"),
		Key("no data", 200, R"({"success":true})", kUnreadable),
		Key("data is an array", 200, R"({"success":true,"data":[{)" + kGood + "}]}", kUnreadable),
		Key("empty token with good sources", 200,
		    R"({"success":true,"data":{"token":"","wsUrl":"ws://x","sources":[{"identity":"a"}]}})",
		    kUnreadable),
		Key("empty wsUrl", 200, R"({"success":true,"data":{"token":"t","wsUrl":""}})", kUnreadable),
		Key("token is not a string", 200, R"({"success":true,"data":{"token":1,"wsUrl":"ws://x"}})",
		    kUnreadable),
		Key("token is null", 200, R"({"success":true,"data":{"token":null,"wsUrl":"ws://x"}})", kUnreadable),
		// What libobs's parser would refuse, and log with the text near the
		// fault, never reaches it.
		Key("NUL escape in a string", 200,
		    R"({"success":true,"data":{"token":"tok\u0000en","wsUrl":"ws://x"}})", kUnreadable),
		Key("integer beyond 64 bits", 200,
		    R"({"success":true,"n":99999999999999999999,"data":{)" + kGood + "}}", kUnreadable),
		Key("lone surrogate escape", 200, R"({"success":true,"data":{"token":"tok\ud800","wsUrl":"ws://x"}})",
		    kUnreadable),
		Key("nested 65 deep", 200, std::string(65, '[') + std::string(65, ']'), kUnreadable),
		Success("nested 64 deep", 200,
			R"({"success":true,"x":)" + std::string(62, '[') + std::string(62, ']') + R"(,"data":{)" +
				kGood + "}}"),
		Key("401 page that is not JSON", 401, "Unauthorized", kRefused, " (HTTP 401)"),
		Key("200 HTML page", 200, "<html><body>Welcome</body></html>", kUnreadable),
	};
}

// Holds no state; it only turns each row of the table into a test of its own.
class Answer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, GivesTheSentenceOrTheRecord)
{
	const AnswerCase &c = GetParam();
	NerlaWatchAccess out;
	// The evaluation returns a fault and the second call renders it as a sentence. No fault
	// renders as the empty string, which is how success is recognised here.
	std::string result = NerlaFaultSentence(NerlaEvaluateAnswer(c.status, c.body, out));
	if (c.success) {
		EXPECT_EQ(result, "");
		EXPECT_EQ(out.token, c.token);
		EXPECT_EQ(out.ws_url, c.ws_url);
		EXPECT_EQ(out.room_name, c.room);
		// Fatal on purpose: with fewer sources than expected, the loop below would index past the
		// end.
		ASSERT_EQ(out.watch_sources.size(), c.sources.size());
		for (size_t i = 0; i < c.sources.size(); ++i) {
			EXPECT_EQ(out.watch_sources[i].identity, c.sources[i].identity) << i;
			EXPECT_EQ(out.watch_sources[i].name, c.sources[i].name) << i;
			EXPECT_EQ(out.watch_sources[i].online, c.sources[i].online) << i;
		}
		return;
	}
	// The lookup happens here and not in the table, because GoogleTest generates the parameters
	// before the global environment has loaded the locale. For example, kRefused with " (HTTP
	// 400)" becomes the localized text with that tail.
	std::string expected = c.key ? Text(c.key) + c.literal : c.literal;
	// An empty expectation would match the empty sentence that means success, so a lookup that
	// gave nothing has to fail here.
	ASSERT_FALSE(expected.empty());
	EXPECT_EQ(result, expected);
}

INSTANTIATE_TEST_SUITE_P(Answers, Answer, ::testing::ValuesIn(Cases()), NameByWhatAndIndex());

// What the request carried never comes back in the service's words, however
// often it is echoed.
TEST(AnswerSecrets, EveryCopyOfEverySecretIsTakenOut)
{
	const std::string password = "open-sesame", invite = "inv-77", code = "meet-abc";
	// Longer secrets have to be replaced before shorter ones: taking "pass" out first would turn
	// "pass1234" into "***1234", and the order in which they are given must not matter. Matches do
	// not overlap: of seven letters "a", the first four become "***" and three remain. Empty
	// secrets are skipped, and "pw1" stays because it is shorter than four bytes.
	const struct {
		const char *what;
		std::string error;
		std::vector<std::string> secrets;
		std::string shown;
	} cases[] = {
		{"password twice", "Wrong open-sesame, open-sesame.", {password, invite, code}, "Wrong ***, ***."},
		{"password twice in a row", "open-sesameopen-sesame", {password, invite, code}, "******"},
		{"each of the three twice",
		 "meet-abc/inv-77 open-sesame meet-abc inv-77 open-sesame",
		 {password, invite, code},
		 "***/*** *** *** *** ***"},
		{"invite twice", "inv-77 and inv-77", {"", invite, code}, "*** and ***"},
		{"code twice", "No meeting meet-abc (meet-abc)", {"", "", code}, "No meeting *** (***)"},
		{"a secret that holds another", "Bad pass1234 and pass", {"pass", "pass1234"}, "Bad *** and ***"},
		{"the same, the other way round", "Bad pass1234 and pass", {"pass1234", "pass"}, "Bad *** and ***"},
		{"a secret that overlaps itself", "aaaaaaa", {"aaaa"}, "***aaa"},
		{"short secrets stay", "pw1 pw1", {"pw1"}, "pw1 pw1"},
		{"nothing echoed", "No such meeting.", {password, invite, code}, "No such meeting."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The error goes into the JSON unescaped, so a row's text must not contain quotes or
		// backslashes.
		const std::string body = R"({"success":false,"error":")" + c.error + R"("})";
		NerlaWatchAccess out;
		// The body has no code, so the service's own error is what ends up in the detail.
		const NerlaFault fault = NerlaEvaluateAnswer(403, body, out, c.secrets);
		EXPECT_EQ(fault.kind, NerlaFaultKind::Refused);
		EXPECT_EQ(fault.detail, c.shown);
		EXPECT_EQ(NerlaFaultSentence(fault), c.shown);
		// Repeats the four-byte threshold. Without it the short secret would fail the check, and
		// so would an empty one, since find reports an empty string at position 0.
		for (const std::string &secret : c.secrets)
			if (secret.size() >= 4)
				EXPECT_EQ(fault.detail.find(secret), std::string::npos) << secret;
	}
}

TEST(AnswerLocale, ErrorCodesAndFailuresHaveTexts)
{
	// The cases above would pass against a lookup that echoes keys.
	for (const char *key : {"Nerla.Playout.Failed", "Nerla.Playout.Redirect", kUnreadable, kRefused,
				"Nerla.Playout.Error.wrong_password", "Nerla.Playout.Error.meeting_ended"})
		EXPECT_NE(Text(key), key);
	// A missing key comes back as itself. The rows using this code depend on it having no text, so
	// adding one to the locale would break them.
	EXPECT_EQ(Text("Nerla.Playout.Error.no_text_for_this_code"), "Nerla.Playout.Error.no_text_for_this_code");
}

TEST(NerlaSaidPlainly, PrefersTheLocaleThenTheFallback)
{
	// An empty code and a code without a text both end in the fallback; only a code that has a
	// text replaces it.
	EXPECT_EQ(NerlaSaidPlainly("", "fallback"), "fallback");
	EXPECT_EQ(NerlaSaidPlainly("wrong_password", "fallback"), Text("Nerla.Playout.Error.wrong_password"));
	EXPECT_EQ(NerlaSaidPlainly("no_text_for_this_code", "fallback"), "fallback");
}

// The function follows libcurl's write callback contract: it returns the number of bytes taken,
// and a count below size times count makes libcurl abort the transfer.
TEST(WriteBody, AppendsEverythingAndReportsItAll)
{
	std::string buffer = "ab";
	// The NUL in the middle shows that the data is appended by length and not as a C string.
	char data[] = {'c', '\0', 'd', 'e', 'f', 'g'};
	// Three times two gives six bytes, added to the two already in the buffer.
	EXPECT_EQ(NerlaWriteBody(data, 3, 2, &buffer), 6u);
	// The explicit length is needed, since the literal would otherwise end at its NUL.
	EXPECT_EQ(buffer, std::string("abc\0defg", 8));
	// Zero is the full count for an empty chunk, so here it does not signal a stop.
	EXPECT_EQ(NerlaWriteBody(data, 1, 0, &buffer), 0u);
	EXPECT_EQ(buffer.size(), 8u);
}

TEST(WriteBody, StopsAtTheLimitWithAShortCount)
{
	// Leaves room for exactly four bytes. The first call fills the buffer to the limit and is
	// accepted; the next single byte is turned away with a count of 0.
	std::string buffer(kNerlaMaxAnswerBytes - 4, 'x');
	char data[8] = {};
	EXPECT_EQ(NerlaWriteBody(data, 1, 4, &buffer), 4u);
	EXPECT_EQ(buffer.size(), kNerlaMaxAnswerBytes);
	EXPECT_EQ(NerlaWriteBody(data, 1, 1, &buffer), 0u);
	EXPECT_EQ(buffer.size(), kNerlaMaxAnswerBytes);
	std::string fresh;
	EXPECT_EQ(NerlaWriteBody(data, 2, 4, &fresh), 8u);
	// size times count past the limit in one call, on an empty buffer.
	EXPECT_EQ(NerlaWriteBody(data, kNerlaMaxAnswerBytes, 2, &fresh), 0u);
	// Still the eight bytes of the call before. The oversized chunk has to be turned away before
	// it is read, because data really holds only eight bytes.
	EXPECT_EQ(fresh.size(), 8u);
}

} // namespace
