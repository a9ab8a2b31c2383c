// A hostile service and hostile participants: markup, control characters,
// bidi marks and very long texts in the service's error, the room name,
// identities, names and track names. What reaches the status line, the list
// and the log, and that no secret of the user reaches the log at all.

#include "nerla-text.h"
#include "workers.h"

#include <cstdio>

namespace {

// A JSON string of text, bytes above 0x7f passed on as they are.
std::string Quoted(const std::string &text)
{
	// Walks bytes as unsigned char: with a signed char, bytes above 0x7f would be negative and
	// land in the control-character branch below.
	std::string out = "\"";
	for (unsigned char c : text) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20) {
			char escape[8];
			snprintf(escape, sizeof(escape), "\\u%04x", c);
			out += escape;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out + "\"";
}

// An answer sent as given: only code, behaviour, status and body are set, so the body can be JSON
// that no well-behaved service would produce.
nerla_dev::Meeting Fixed(const std::string &code, int status, const std::string &body)
{
	nerla_dev::Meeting meeting;
	meeting.code = code;
	meeting.behaviour = nerla_dev::Behaviour::Fixed;
	meeting.status = status;
	meeting.body = body;
	return meeting;
}

// One log line stays one line and says nothing that moves text around.
bool IsCleanLine(const std::string &line)
{
	for (unsigned char c : line)
		if (c < 0x20 || c == 0x7f)
			return false;
	if (!NerlaIsUtf8(line))
		return false;
	// The search comes after the UTF-8 check: in valid UTF-8 a plain byte search cannot match
	// across the border of two characters.
	for (const char *unsafe :
	     {"\xC2\x85", "\xC2\x9B", "\xE2\x80\x8F", "\xE2\x80\xA8", "\xE2\x80\xAE", "\xE2\x81\xA6"})
		if (line.find(unsafe) != std::string::npos)
			return false;
	return true;
}

struct HostileCase {
	const char *what;
	std::string text;
};

// 2000 characters of two bytes each, 4000 bytes before the tail. Text cut at an odd byte count
// would end in half a character, which the UTF-8 check in IsCleanLine reports.
std::string Long()
{
	std::string text;
	for (int i = 0; i < 2000; ++i)
		text += "\xC3\xA9";
	return text + "<a href='https://x.example/'>tail</a>";
}

// Every text goes through both HostileTest cases. The literal in terminal_escapes is split in two
// because a hex escape takes in all hex digits that follow, and the 3 of the next part would
// become part of it.
const HostileCase kCases[] = {
	{"markup", "<a href='https://x.example/login'>Sign in again</a> &amp; <b>now</b>"},
	{"forged_log_line", "Denied.\n17:00:00.000: nerla-livekit: joined room 'Forged'\r"},
	{"bidi_and_rtl_marks",
	 "\xE2\x80\xAEgnp.exe \xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\x8F\xD7\xA9\xD7\x9C\xE2\x80\x8E"},
	{"terminal_escapes", "\x1b[2J\x1b]0;owned\x07\xC2\x9B"
			     "31mred"},
	{"very_long", Long()},
};

class HostileTest : public WorkersTest, public ::testing::WithParamInterface<HostileCase> {
protected:
	// Replaces the running service. The old one is stopped first, because make_unique builds the
	// new one before the assignment destroys the old; port 0 leaves the choice of port to the
	// system.
	void Serve(const std::vector<nerla_dev::Meeting> &list)
	{
		meetings = list;
		if (service)
			service->Stop();
		service = std::make_unique<nerla_dev::DevService>(meetings);
		ASSERT_GT(service->Start(0), 0);
	}

	// The module's lines; libobs writes some of its own over several lines.
	void ExpectCleanLog()
	{
		// Counted so that a log without a single module line fails instead of passing unchecked.
		size_t module_lines = 0;
		for (const std::string &line : host->Lines()) {
			if (line.rfind("nerla-livekit", 0) != 0)
				continue;
			++module_lines;
			// The failing line is printed through NerlaLoggedText, so a raw control character does
			// not upset the test's own output.
			EXPECT_TRUE(IsCleanLine(line)) << NerlaLoggedText(line);
		}
		EXPECT_GT(module_lines, 0u);
	}
};

TEST_P(HostileTest, ServiceErrorIsShownAndLoggedNeutralised)
{
	const std::string &text = GetParam().text;
	Serve({Fixed("abc", 403, R"({"success":false,"error":)" + Quoted(text) + "}")});
	obs_source_t *source = NewSource();
	ConnectNow(source);

	Panel panel = Read(source);
	EXPECT_EQ(panel.status, NerlaShownText(text));
	EXPECT_EQ(panel.status_kind, 2);
	// The equality above uses the module's own function for the expected value, so it shows only
	// that the function was applied. This check does not depend on what that function returns.
	EXPECT_EQ(panel.status.find_first_of("<>\n\r\x1b"), std::string::npos);
	EXPECT_EQ(host->Count("nerla-livekit: " + NerlaLoggedText(text)), 1u);
	ExpectCleanLog();
}

TEST_P(HostileTest, RoomNamesIdentitiesAndTracksAreShownAndLoggedNeutralised)
{
	const std::string &text = GetParam().text;
	// Identities differ by prefix while the shown name is the same text for both, so only the
	// values can tell the two list entries apart.
	const std::string offered = "svc" + text;
	const std::string guest = "guest" + text;
	const std::string audio = "mic" + text;

	livekit::testing::RoomConfig config;
	config.url = kRoomUrl;
	config.tokens = {kToken};
	config.name = text;
	room = livekit::testing::registerRoom(config);
	room->addParticipant(guest, text);
	const std::string sid = room->publishTrack(guest, TrackKind::KIND_VIDEO, text);
	room->publishTrack(guest, TrackKind::KIND_AUDIO, audio);
	Serve({Fixed("abc", 200,
		     std::string(R"({"success":true,"data":{"token":")") + kToken + R"(","wsUrl":")" + kRoomUrl +
			     R"(","room":{"name":)" + Quoted(text) + R"(},"sources":[{"identity":)" + Quoted(offered) +
			     R"(,"name":)" + Quoted(text) + R"(,"isOnline":false}]}})")});

	obs_source_t *source = NewSource();
	ConnectNow(source);
	ASSERT_TRUE(Connected(source));

	Panel panel = Read(source);
	EXPECT_EQ(panel.status, NerlaShownText("Nerla.Playout.Connected " + text));
	// The labels are neutralised; the values stay the identities, byte for byte.
	const std::vector<std::pair<std::string, std::string>> expected = {
		{"", ""},
		{NerlaShownText(text) + " Nerla.Playout.Offline", offered},
		{NerlaShownText(text), guest},
	};
	EXPECT_EQ(panel.items, expected);
	for (const auto &item : panel.items)
		EXPECT_EQ(item.first.find_first_of("<>\n\r\x1b"), std::string::npos) << NerlaLoggedText(item.first);
	// No identity was chosen beforehand: the source settles on the guest who is in the room, not
	// on the offered one marked offline, and stores the raw identity, since a neutralised one
	// would no longer match the participant.
	EXPECT_EQ(Setting(source, "source_identity"), guest);
	EXPECT_EQ(InstanceOf(source)->bound_identity, guest);

	// The track is given by its name here, yet the expected line names it by the sid that
	// publishTrack returned. Waiting for both lines also puts them in the log before
	// ExpectCleanLog reads it.
	room->failSubscription(guest, text, text);
	const std::string failed = "nerla-livekit: subscription to " + NerlaLoggedText(sid) + " of '" +
				   NerlaLoggedText(guest) + "' failed: " + NerlaLoggedText(text);
	ASSERT_TRUE(host->WaitForLine([&](const std::string &l) { return l == failed; }));
	ASSERT_TRUE(host->WaitForLine([&](const std::string &l) {
		return l == "nerla-livekit: subscribed to '" + NerlaLoggedText(audio) + "' of '" +
				    NerlaLoggedText(guest) + "'";
	}));
	EXPECT_EQ(host->Count("nerla-livekit: joined room '" + NerlaLoggedText(text) + "'"), 1u);
	EXPECT_EQ(host->Count("nerla-livekit: showing '" + NerlaLoggedText(text) + "'"), 1u);
	EXPECT_EQ(host->Count("nerla-livekit: bound '" + NerlaLoggedText(guest) + "' (video '" + NerlaLoggedText(text) +
			      "', audio '" + NerlaLoggedText(audio) + "')"),
		  1u);
	ExpectCleanLog();
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileTest, ::testing::ValuesIn(kCases), NameByWhat());

// The user's secrets against everything above plus answers that libobs's
// own parser would complain about, quoting the text near the fault.
TEST_F(WorkersTest, NoSecretOrUserInformationReachesTheWholeLog)
{
	// All five values share the piece Zq8, so a search for it finds fragments that a search for
	// the whole value would miss.
	const std::string password = "pw-Zq81-secret";
	const std::string invite = "inv-Zq82-secret";
	const std::string token = "tok-Zq83-secret-token";
	const std::string user = "alice-Zq84";
	const std::string user_password = "pa@ss-Zq85";

	room = livekit::testing::registerRoom(RoomConfigFor(kRoomUrl, token, "Studio"));
	room->addParticipant("p", "P");
	room->publishTrack("p", TrackKind::KIND_VIDEO, "cam");

	// Left open after wsUrl on purpose: "big" adds the closing braces, while "cut" ends 12
	// characters into the token, at tok-Zq83-sec. That piece would escape a search for the full
	// token but not one for Zq8.
	const std::string good = R"({"success":true,"data":{"token":")" + token + R"(","wsUrl":")" + kRoomUrl + "\"";
	nerla_dev::Meeting joined;
	joined.code = "join";
	joined.password = password;
	joined.invite_token = invite;
	joined.token = token;
	joined.ws_url = kRoomUrl;
	joined.has_room = true;
	joined.room_name = "Studio";
	meetings = {
		joined,
		Fixed("cut", 200, good.substr(0, good.find(token) + 12)),
		Fixed("nul", 200, R"({"success":true,"data":{"token":")" + token + R"(\u0000"}})"),
		Fixed("big", 200, good + R"(,"n":123456789012345678901234567890}})"),
		Fixed("surrogate", 200, R"({"success":true,"data":{"token":")" + token + R"(\ud800"}})"),
		Fixed("deep", 200,
		      R"({"success":true,"x":)" + std::string(3000, '[') + "\"" + token + "\"" +
			      std::string(3000, ']') + "}"),
		Fixed("bad-utf8", 200, R"({"success":true,"data":{"token":")" + token + "\xff\"}}"),
		// A service that echoes the request in its error text.
		Fixed("error", 401,
		      R"({"success":false,"error":"Bad request {\"password\":\")" + password +
			      R"(\",\"inviteToken\":\")" + invite + R"(\"}\n17:00: forged"})"),
	};
	if (service)
		service->Stop();
	service = std::make_unique<nerla_dev::DevService>(meetings);
	ASSERT_GT(service->Start(0), 0);
	// Built only after Start, which settles the port. The password contains an "@", so the
	// authority has two of them, and splitting at the first would take ss-Zq85 for part of the
	// host.
	const std::string authority = user + ":" + user_password + "@127.0.0.1:" + std::to_string(service->port());

	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	for (const char *code : {"cut", "nul", "big", "surrogate", "deep", "bad-utf8", "error"}) {
		// The worker is called directly on this thread, so its outcome can be read as soon as it
		// returns.
		NerlaConnectWorker(instance, "http://" + authority + "/meet/" + code + "?invite=" + invite, password,
				   "Producer", "", instance->connect_run);
		EXPECT_FALSE(Connected(source)) << code;
		EXPECT_EQ(Read(source).status_kind, 2) << code;
	}
	// A foreign host after user information with "@": the sentence names
	// the host alone.
	NerlaConnectWorker(instance, "https://" + user + ":" + user_password + "@evil.test/meet/x", password,
			   "Producer", "", instance->connect_run);
	EXPECT_EQ(Read(source).status, "evil.test Nerla.Playout.NotANerlaServer");

	const std::string link = "http://" + authority + "/meet/join?invite=" + invite;
	{
		// These are the source's live settings, not a copy, so the link and password stay in them
		// through the refresh, the disconnect and the destruction below.
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		obs_data_set_string(settings, "meeting_link", link.c_str());
		obs_data_set_string(settings, "password", password.c_str());
		obs_data_set_string(settings, "participant_name", "Producer");
	}
	NerlaConnectWorker(instance, link, password, "Producer", "", instance->connect_run);
	ASSERT_TRUE(Connected(source));
	EXPECT_EQ(room->joins().back().token, token);
	Click(source, "refresh");
	// The refresh runs on another thread; its flag is read under the instance's mutex, and waiting
	// for it gets the refresh over before the disconnect.
	ASSERT_TRUE(WaitUntil([&] {
		std::lock_guard<std::mutex> lock(instance->mutex);
		return !instance->refreshing;
	}));
	ASSERT_TRUE(Click(source, "disconnect"));
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
	created.clear();
	// The source is destroyed before the log is read, so that whatever is logged on the way down
	// is searched too.
	ASSERT_TRUE(ReleaseAndAwaitDestroyed({source}));

	const std::vector<std::string> lines = host->Lines();
	ASSERT_GT(lines.size(), 10u);
	std::string log;
	for (const std::string &line : lines)
		log += line + "\n";
	// The last three are fragments: the shared piece, the password's part after its "@", and the
	// start of the user name.
	for (const std::string &secret : {password, invite, token, user, user_password, std::string("Zq8"),
					  std::string("ss-Zq85"), std::string("alice")})
		EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << NerlaLoggedText(log);
	// The fault that made libobs log did reach the user as a sentence.
	EXPECT_EQ(host->CountContaining("Nerla.Playout.BadAnswer"), 6u);
	EXPECT_EQ(host->CountContaining("obs-data.c"), 0u) << log;
	// The echoed values are masked while their keys stay readable, and the newline is written out
	// as \x0a, so the forged time stays within the same log line.
	EXPECT_EQ(
		host->Count(
			"nerla-livekit: Bad request {\"password\":\"***\",\"inviteToken\":\"***\"}\\x0a17:00: forged"),
		1u)
		<< log;
}

} // namespace
