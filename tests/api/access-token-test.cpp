// The development service's LiveKit access tokens: the JWT's parts, claims
// and signature, checked with a decoder and an HMAC of this test's own
// (OpenSSL's EVP_MAC, not the service's one-shot HMAC), and the service's
// answers for a meeting that mints them.
#include "access-token.h"
#include "dev-service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// Puts the standard alphabet and the padding back, then decodes. "Zg" becomes "Zg==", which
// decodes to 3 bytes; taking off one for each added "=" leaves the single byte "f".
std::string FromBase64Url(std::string text)
{
	for (char &c : text)
		c = c == '-' ? '+' : c == '_' ? '/' : c;
	const size_t unpadded = text.size();
	while (text.size() % 4)
		text += '=';
	// Four characters give three bytes, and EVP_DecodeBlock writes whole groups, so the buffer
	// must have room for the padding's bytes too.
	std::string out(text.size() / 4 * 3, '\0');
	int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
				reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
	// The marker is not valid JSON, so a header or claims part that fails to decode cannot match
	// what a test expects.
	if (n < 0)
		return "<invalid base64>";
	// EVP_DecodeBlock counts the padding's zero bytes too.
	out.resize(static_cast<size_t>(n) - (text.size() - unpadded));
	return out;
}

// Gives the raw digest, or an empty string when a step fails. Key and data are passed with their
// lengths, so zero bytes in them count.
std::string EvpHmacSha256(const std::string &key, const std::string &data)
{
	EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
	EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
	char digest_name[] = "SHA256";
	// Length 0 makes OpenSSL measure the string itself. The parameter only points at digest_name,
	// which must therefore live until EVP_MAC_init has read it.
	OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
			       OSSL_PARAM_construct_end()};
	// Larger than the 32 bytes of SHA-256; `length` receives the number really written.
	unsigned char out[64];
	size_t length = 0;
	bool ok = ctx && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char *>(key.data()), key.size(), params) &&
		  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(data.data()), data.size()) &&
		  EVP_MAC_final(ctx, out, &length, sizeof(out));
	// Reached after a failed step too, since the chain above stops without returning.
	EVP_MAC_CTX_free(ctx);
	EVP_MAC_free(mac);
	return ok ? std::string(reinterpret_cast<char *>(out), length) : std::string();
}

std::string Hex(const std::string &bytes)
{
	static const char kHex[] = "0123456789abcdef";
	std::string out;
	// Unsigned, because a byte from 0x80 up in a signed char would give a negative index. 0xfb
	// splits into 15 and 11, "fb".
	for (unsigned char c : bytes) {
		out += kHex[c >> 4];
		out += kHex[c & 15];
	}
	return out;
}

struct Parts {
	json header;
	json claims;
	// The first two parts exactly as received, still encoded and with the dot between them: this
	// is the text that is signed. Encoding the parsed JSON again could give other bytes.
	std::string signing_input;
	// Decoded to raw bytes, unlike the signing input.
	std::string signature;
};

// Splits and decodes a JWT; fails the test when it is not three parts.
Parts Decode(const std::string &token)
{
	Parts parts;
	size_t first = token.find('.');
	// Without a first dot this search finds nothing either, so one check covers both.
	size_t second = token.find('.', first == std::string::npos ? 0 : first + 1);
	EXPECT_NE(second, std::string::npos) << token;
	// An ASSERT cannot be used in a function that returns a value, so the empty parts are returned
	// and the caller's comparisons fail.
	if (second == std::string::npos)
		return parts;
	EXPECT_EQ(token.find('.', second + 1), std::string::npos) << token;
	EXPECT_EQ(token.find('='), std::string::npos) << "padding in " << token;
	// The last argument turns exceptions off: bad JSON gives a discarded value, which compares
	// unequal instead of ending the test.
	parts.header = json::parse(FromBase64Url(token.substr(0, first)), nullptr, false);
	parts.claims = json::parse(FromBase64Url(token.substr(first + 1, second - first - 1)), nullptr, false);
	parts.signing_input = token.substr(0, second);
	parts.signature = FromBase64Url(token.substr(second + 1));
	return parts;
}

TEST(AccessToken, PrimitivesMatchPublishedVectors)
{
	// RFC 4648, section 10, in the URL alphabet, without padding.
	const std::pair<std::string, std::string> base64[] = {
		{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
		{"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
	};
	// The last pair covers the two characters in which the URL alphabet differs. The bits of fb ff
	// split into 62, 63 and 60, which are "-", "_" and "8".
	for (const auto &[bytes, text] : base64)
		EXPECT_EQ(nerla_dev::Base64Url(bytes), text) << Hex(bytes);

	// RFC 4231, test cases 1 and 2.
	std::string mac;
	ASSERT_TRUE(nerla_dev::HmacSha256(std::string(20, '\x0b'), "Hi There", mac));
	EXPECT_EQ(Hex(mac), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
	// `mac` still holds the first digest, so this also shows that the result replaces it and is
	// not appended.
	ASSERT_TRUE(nerla_dev::HmacSha256("Jefe", "what do ya want for nothing?", mac));
	EXPECT_EQ(Hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

struct TokenCase {
	const char *what;
	nerla_dev::ViewerClaims claims;
	// A std::string and not a C string, so that the case with a zero byte keeps all five bytes of
	// its secret.
	std::string secret;
};

TEST(AccessToken, ClaimsAndSignature)
{
	// The claims are filled in by position: key, identity, name, room, start and end, the last two
	// in seconds. The first case lasts 21600 s, six hours. The texts with quotes, backslashes and
	// control characters would break a token whose JSON was put together without escaping.
	const TokenCase cases[] = {
		{"plain",
		 {"APIkey1", "viewer-0011223344556677", "Ann", "Studio Call", 1700000000, 1700021600},
		 "a-secret-of-thirty-two-characters!"},
		{"UTF-8 name and room",
		 {"k", "viewer-ffffffffffffffff", "Zo\xc3\xab \xf0\x9f\x8e\xa5", "R\xc3\xa4um", 0, 60},
		 "s"},
		{"quotes, backslash and control characters",
		 {"key\"x", "id\\1", "a\"b\\c\nd\te\x01", "room \"1\"", 1, 2},
		 "secret with \"quotes\""},
		{"empty name", {"k", "viewer-1", "", "r", 1800000000, 1800000060}, std::string(64, 'z')},
		{"secret with a zero byte", {"k", "v", "n", "r", 5, 6}, std::string("ab\0cd", 5)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string token = nerla_dev::MintViewerToken(c.claims, c.secret);
		ASSERT_FALSE(token.empty());
		Parts parts = Decode(token);
		// Compared as JSON, so the order of the members and the spacing are free.
		EXPECT_EQ(parts.header, json::parse(R"({"alg":"HS256","typ":"JWT"})"));
		const json expected = {{"iss", c.claims.api_key},
				       {"sub", c.claims.identity},
				       {"name", c.claims.name},
				       {"nbf", c.claims.not_before},
				       {"exp", c.claims.expires},
				       {"video",
					{{"roomJoin", true},
					 {"room", c.claims.room},
					 {"canSubscribe", true},
					 {"canPublish", false},
					 {"canPublishData", false}}}};
		// Equal as objects: no claim more, none less, every type right.
		EXPECT_EQ(parts.claims, expected) << parts.claims.dump();
		EXPECT_EQ(Hex(parts.signature), Hex(EvpHmacSha256(c.secret, parts.signing_input)));
		// A signature that did not depend on the secret would match here. So would two empty
		// strings, if both sides had failed to compute anything.
		EXPECT_NE(Hex(parts.signature), Hex(EvpHmacSha256(c.secret + "x", parts.signing_input)));
	}
}

TEST(AccessToken, ViewerIdentitiesAreFreshAndPlain)
{
	std::set<std::string> seen;
	for (int i = 0; i < 2000; ++i) {
		std::string identity = nerla_dev::NewViewerIdentity();
		// Seven characters of "viewer-" and sixteen hexadecimal digits.
		ASSERT_EQ(identity.size(), 7u + 16u) << identity;
		EXPECT_EQ(identity.rfind("viewer-", 0), 0u) << identity;
		// Starts behind the prefix, whose letters are mostly not hexadecimal digits.
		EXPECT_EQ(identity.find_first_not_of("0123456789abcdef", 7), std::string::npos) << identity;
		// insert() reports false for a value already in the set, so this catches a repeat at once.
		EXPECT_TRUE(seen.insert(identity).second) << "repeated " << identity;
	}
}

// The service with one meeting that mints tokens and one with a fixed token.
const char kMeetings[] = R"({
	"livekit": {"apiKey": "file-key", "apiSecret": "file-secret-not-used"},
	"meetings": [
		{"code": "live", "password": "pw", "mintToken": true, "livekitRoom": "room-42",
		 "room": "Live Room", "wsUrl": "ws://127.0.0.1:1/unused"},
		{"code": "by-room", "mintToken": true, "room": "Named Room", "wsUrl": "ws://127.0.0.1:2/"},
		{"code": "fixed", "token": "fixed-token", "wsUrl": "ws://127.0.0.1:3/"}
	]})";

struct Answer {
	// Stays 0 when no HTTP answer came at all, which no real status equals.
	int status = 0;
	json body;
};

Answer Post(int port, const json &request)
{
	httplib::Client client("127.0.0.1", port);
	// Both limits are in seconds; a service that hangs fails the test instead of blocking it.
	client.set_connection_timeout(5);
	client.set_read_timeout(10);
	auto result = client.Post("/api/conferencing/monitor", request.dump(), "application/json");
	if (!result)
		return {};
	return {result->status, json::parse(result->body, nullptr, false)};
}

TEST(AccessToken, ServiceMintsOneTokenPerRequest)
{
	std::vector<nerla_dev::Meeting> meetings;
	nerla_dev::LiveKitKeys keys;
	std::string error;
	ASSERT_TRUE(nerla_dev::ParseMeetings(kMeetings, meetings, keys, error)) << error;
	// The file's keys come back separately and are deliberately not put into the options, so the
	// next checks run without a pair.
	EXPECT_EQ(keys.api_key, "file-key");
	EXPECT_EQ(keys.api_secret, "file-secret-not-used");

	nerla_dev::ServiceOptions options;
	// Without a key pair a minting meeting cannot be served.
	EXPECT_FALSE(nerla_dev::CheckMinting(meetings, options, error));
	// The message has to name the meeting that cannot be served.
	EXPECT_NE(error.find("live"), std::string::npos) << error;
	// Start() gives the port, or a negative number on failure. Port 0 asks for a free one.
	EXPECT_LT(nerla_dev::DevService(meetings, options).Start(0), 0);

	// The service may log from threads of its own, so the list needs a lock.
	std::mutex log_mutex;
	std::vector<std::string> log;
	// Key, secret and URL all differ from those in the meetings file, so the answers show which
	// ones were used.
	options.keys = {"APIcmdline", "the-secret-from-the-command-line"};
	options.livekit_url = "ws://127.0.0.1:7/";
	options.token_ttl_s = 600;
	options.log = [&](const std::string &line) {
		std::lock_guard<std::mutex> lock(log_mutex);
		log.push_back(line);
	};
	nerla_dev::DevService service(meetings, options);
	const int port = service.Start(0);
	ASSERT_GT(port, 0);

	// Taken once before the requests; the tolerance of 5 s below allows for the time they need.
	const auto now =
		std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
			.count();
	std::set<std::string> identities;
	std::vector<std::string> tokens;
	// The same person asks twice for "live", so an identity derived from the name would repeat.
	// "by-room" has no livekitRoom, so its token must carry the meeting's room name.
	const struct {
		const char *code;
		const char *name;
		const char *room;
	} admitted[] = {{"live", "Ann", "room-42"},
			{"live", "Ann", "room-42"},
			{"by-room", "Bo \xc3\xa9", "Named Room"}};
	for (const auto &request : admitted) {
		SCOPED_TRACE(request.code);
		// In the request, accessToken is the meeting's code; the LiveKit token is in the answer.
		Answer answer = Post(
			port, {{"accessToken", request.code}, {"password", "pw"}, {"participantName", request.name}});
		ASSERT_EQ(answer.status, 200) << answer.body.dump();
		const std::string token = answer.body["data"]["token"].get<std::string>();
		EXPECT_EQ(answer.body["data"]["wsUrl"], "ws://127.0.0.1:7/");
		Parts parts = Decode(token);
		EXPECT_EQ(parts.claims["iss"], "APIcmdline");
		EXPECT_EQ(parts.claims["name"], request.name);
		EXPECT_EQ(parts.claims["video"]["room"], request.room);
		EXPECT_EQ(parts.claims["video"]["canPublish"], false);
		const auto nbf = parts.claims["nbf"].get<std::int64_t>();
		EXPECT_LE(std::llabs(nbf - now), 5);
		// Exact, unlike the check against the clock: both times in a token must come from one
		// reading.
		EXPECT_EQ(parts.claims["exp"].get<std::int64_t>() - nbf, 600);
		EXPECT_EQ(Hex(parts.signature),
			  Hex(EvpHmacSha256("the-secret-from-the-command-line", parts.signing_input)));
		identities.insert(parts.claims["sub"].get<std::string>());
		tokens.push_back(token);
	}
	EXPECT_EQ(identities.size(), 3u) << "an identity was handed out twice";

	// A refused request gets no token; a fixed meeting keeps its own.
	Answer refused = Post(port, {{"accessToken", "live"}, {"password", "nope"}, {"participantName", "Ann"}});
	EXPECT_EQ(refused.status, 403);
	EXPECT_FALSE(refused.body.contains("data"));
	// This meeting has no password and none is sent. It also keeps its own wsUrl, although the
	// options name another.
	Answer fixed = Post(port, {{"accessToken", "fixed"}, {"participantName", "Ann"}});
	EXPECT_EQ(fixed.body["data"]["token"], "fixed-token");
	EXPECT_EQ(fixed.body["data"]["wsUrl"], "ws://127.0.0.1:3/");
	// Stopped before the log is read, and while the list and the mutex that its log function
	// refers to still exist.
	service.Stop();

	std::lock_guard<std::mutex> lock(log_mutex);
	// One line for each request: three admitted, one refused and one for the fixed meeting.
	ASSERT_EQ(log.size(), 5u);
	for (const auto &line : log) {
		EXPECT_EQ(line.find("the-secret"), std::string::npos) << line;
		// The part after the last dot is the signature. A line with the whole token would contain
		// it, and so would one with the signature alone.
		for (const auto &token : tokens)
			EXPECT_EQ(line.find(token.substr(token.rfind('.') + 1)), std::string::npos) << line;
	}
}

} // namespace
