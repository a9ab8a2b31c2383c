// The whole road of one connection through the libobs API: the panel's
// buttons, its state, settings updates and the "connected" procedure,
// against the development access service and stand-in rooms.

#include "fixture.h"

#include <thread>

using livekit::TrackKind;

namespace {

struct Panel {
	std::string button;      // "connect" or "disconnect"
	std::string button_text;
	bool button_enabled = false;
	std::string status;
	int status_kind = -1;
	bool list_enabled = false;
	std::vector<std::pair<std::string, std::string>> items; // name, value
	bool refresh_enabled = false;
	std::string refresh_text;
};

Panel Read(obs_source_t *source)
{
	Panel panel;
	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *button = obs_properties_get(props, "connect");
	if (!button)
		button = obs_properties_get(props, "disconnect");
	if (button) {
		panel.button = obs_property_name(button);
		panel.button_text = obs_property_description(button);
		panel.button_enabled = obs_property_enabled(button);
	}
	obs_property_t *status = obs_properties_get(props, "status");
	panel.status = obs_property_long_description(status);
	panel.status_kind = static_cast<int>(obs_property_text_info_type(status));
	obs_property_t *list = obs_properties_get(props, "source_identity");
	panel.list_enabled = obs_property_enabled(list);
	for (size_t i = 0; i < obs_property_list_item_count(list); i++)
		panel.items.emplace_back(obs_property_list_item_name(list, i), obs_property_list_item_string(list, i));
	obs_property_t *refresh = obs_properties_get(props, "refresh");
	panel.refresh_enabled = obs_property_enabled(refresh);
	panel.refresh_text = obs_property_description(refresh);
	obs_properties_destroy(props);
	return panel;
}

bool Click(obs_source_t *source, const char *button)
{
	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *p = obs_properties_get(props, button);
	const bool started = p && obs_property_button_clicked(p, source);
	obs_properties_destroy(props);
	return started;
}

bool Connected(obs_source_t *source)
{
	calldata_t cd;
	calldata_init(&cd);
	proc_handler_call(obs_source_get_proc_handler(source), "connected", &cd);
	const bool connected = calldata_bool(&cd, "connected");
	calldata_free(&cd);
	return connected;
}

} // namespace

class WorkersTest : public InstanceTest {
protected:
	// Meetings: "abc" the default room; others added per test.
	void AddMeeting(const std::string &code, const std::string &url, nerla_dev::Behaviour behaviour, int delay_ms = 0)
	{
		nerla_dev::Meeting meeting = meetings.front();
		meeting.code = code;
		meeting.ws_url = url;
		meeting.behaviour = behaviour;
		meeting.delay_ms = delay_ms;
		meetings.push_back(meeting);
	}
	void RestartService()
	{
		const int port = service->port();
		service->Stop();
		service = std::make_unique<nerla_dev::DevService>(meetings);
		ASSERT_EQ(service->Start(port), port);
	}
	void Configure(obs_source_t *source, const std::string &code)
	{
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		obs_data_set_string(settings, "meeting_link", Link(code).c_str());
		obs_data_set_string(settings, "participant_name", "  Producer  ");
	}
	std::string Setting(obs_source_t *source, const char *key)
	{
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		return obs_data_get_string(settings, key);
	}
	void Populate()
	{
		room->addParticipant("host", "Host");
		room->publishTrack("host", TrackKind::KIND_VIDEO, "cam");
		room->publishTrack("host", TrackKind::KIND_AUDIO, "mic");
		room->startTestPattern("host", "cam", 64, 36, 30);
		room->addParticipant("cam2", "Second Camera");
		room->publishTrack("cam2", TrackKind::KIND_VIDEO, "cam");
		room->addParticipant("voice", "Voice");
		room->publishTrack("voice", TrackKind::KIND_AUDIO, "mic");
	}
	std::vector<NerlaWatchSource> Offered()
	{
		return {{"absent", "Absent Guest", false}, {"host", "Host (service)", false}};
	}
};

TEST_F(WorkersTest, ConnectShowsConnectingThenJoinsListsAndBindsTheFirstOnlineRow)
{
	MakeRoom(Offered());
	Populate();
	AddMeeting("slow", kRoomUrl, nerla_dev::Behaviour::Slow, 400);
	RestartService();
	obs_source_t *source = NewSource();
	Configure(source, "slow");

	Panel idle = Read(source);
	EXPECT_EQ(idle.button, "connect");
	EXPECT_EQ(idle.button_text, "Nerla.Playout.Connect");
	EXPECT_TRUE(idle.button_enabled);
	EXPECT_FALSE(idle.list_enabled);
	EXPECT_FALSE(idle.refresh_enabled);
	EXPECT_EQ(idle.refresh_text, "\xE2\x86\xBB");
	ASSERT_EQ(idle.items.size(), 1u);
	EXPECT_EQ(idle.items[0], std::make_pair(std::string(), std::string()));

	ASSERT_TRUE(Click(source, "connect"));
	Panel connecting = Read(source);
	EXPECT_EQ(connecting.status, "Nerla.Playout.Connecting");
	EXPECT_EQ(connecting.status_kind, 0);
	EXPECT_EQ(connecting.button, "connect");
	EXPECT_EQ(connecting.button_text, "Nerla.Playout.Connecting");
	EXPECT_FALSE(connecting.button_enabled);
	EXPECT_FALSE(Click(source, "connect")); // a second click starts nothing

	ASSERT_TRUE(WaitUntil([&] { return Connected(source); }));
	Panel joined = Read(source);
	EXPECT_EQ(joined.status, "Nerla.Playout.Connected Studio");
	EXPECT_EQ(joined.status_kind, 3);
	EXPECT_EQ(joined.button, "disconnect");
	EXPECT_EQ(joined.button_text, "Nerla.Playout.Disconnect");
	EXPECT_TRUE(joined.button_enabled);
	EXPECT_TRUE(joined.list_enabled);
	EXPECT_TRUE(joined.refresh_enabled);
	const std::vector<std::pair<std::string, std::string>> expected = {
		{"", ""},
		{"Absent Guest Nerla.Playout.Offline", "absent"},
		{"Host (service)", "host"},
		{"Second Camera", "cam2"},
	};
	EXPECT_EQ(joined.items, expected);
	EXPECT_EQ(room->joins().size(), 1u);
	EXPECT_EQ(room->joins()[0].token, kToken);
	EXPECT_TRUE(room->joins()[0].auto_subscribe);

	// The service's participant name was trimmed; the choice is stored and bound.
	NerlaMeetingLink asked;
	asked.meeting_code = "slow";
	asked.participant_name = "Producer";
	EXPECT_EQ(service->Requests().back().body, NerlaRequestBody(asked, ""));
	EXPECT_EQ(Setting(source, "source_identity"), "host");
	EXPECT_EQ(host->Count("nerla-livekit: showing 'Host (service)'"), 1u);
	EXPECT_EQ(host->Count("nerla-livekit: joined room 'Studio'"), 1u);
	EXPECT_TRUE(WaitUntil([&] { return Outputs().video_calls.load() > 2; }));
}

TEST_F(WorkersTest, AccessFailureShowsTheSentenceAndCreatesNoRoom)
{
	MakeRoom({});
	obs_source_t *source = NewSource();
	Configure(source, "unknown");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(host->WaitForLine([](const std::string &l) { return l.rfind("nerla-livekit: ", 0) == 0; }));
	ASSERT_TRUE(WaitUntil([&] { return Read(source).button_enabled; }));
	Panel panel = Read(source);
	EXPECT_EQ(panel.status_kind, 2);
	EXPECT_FALSE(panel.status.empty());
	EXPECT_EQ(host->Count("nerla-livekit: " + panel.status), 1u);
	EXPECT_TRUE(room->joins().empty());
	EXPECT_EQ(InstanceOf(source)->room, nullptr);

	// A bad link fails the same way, with the link's own sentence.
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	obs_data_set_string(settings, "meeting_link", "ftp://localhost/meet/abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Read(source).status == "Nerla.Playout.NotALink"; }));
}

TEST_F(WorkersTest, JoinFailureKeepsALeftoverRoomAndALaterJoinReplacesIt)
{
	MakeRoom({});
	Populate();
	livekit::testing::RoomConfig broken;
	broken.url = "ws://127.0.0.1:7880/broken";
	broken.tokens = {kToken};
	broken.join_fails = true;
	auto broken_room = livekit::testing::registerRoom(broken);
	livekit::testing::RoomConfig second;
	second.url = "ws://127.0.0.1:7880/second";
	second.tokens = {kToken};
	second.name = "Second";
	auto second_room = livekit::testing::registerRoom(second);
	second_room->addParticipant("p2", "P2");
	second_room->publishTrack("p2", TrackKind::KIND_VIDEO, "cam");
	AddMeeting("broken", broken.url, nerla_dev::Behaviour::Normal);
	AddMeeting("second", second.url, nerla_dev::Behaviour::Normal);
	meetings.back().room_name = "Second";
	RestartService();

	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	Configure(source, "abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Connected(source); }));
	room->endRoom();
	ASSERT_TRUE(WaitUntil([&] { return !Connected(source); }));
	livekit::Room *leftover = instance->room.get();
	ASSERT_NE(leftover, nullptr);

	Configure(source, "broken");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(host->WaitForLine([](const std::string &l) { return l == "nerla-livekit: room connect failed"; }));
	ASSERT_TRUE(WaitUntil([&] { return Read(source).button_enabled; }));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.RoomFailed");
	EXPECT_EQ(Read(source).status_kind, 2);
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		EXPECT_EQ(instance->room.get(), leftover);
	}
	EXPECT_EQ(broken_room->joinedClients(), 0);

	Configure(source, "second");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Connected(source); }));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Connected Second");
	EXPECT_EQ(room->clientsDestroyed(), 1); // the leftover, replaced
	EXPECT_FALSE(room->hasVideoCallback("host", "cam")); // its binding cleared
	EXPECT_EQ(InstanceOf(source)->bound_identity, "");  // the saved choice names the old room's host
}

TEST_F(WorkersTest, DisconnectEmptiesAtOnceLeavesOnceAndEndsDisconnected)
{
	MakeRoom(Offered());
	Populate();
	obs_source_t *source = NewSource();
	Configure(source, "abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Connected(source); }));

	ASSERT_TRUE(Click(source, "disconnect"));
	EXPECT_FALSE(Connected(source));
	{
		nerla_livekit *instance = InstanceOf(source);
		std::lock_guard<std::mutex> lock(instance->mutex);
		EXPECT_TRUE(instance->sources.empty());
		EXPECT_TRUE(instance->watch_sources.empty());
		EXPECT_EQ(instance->room, nullptr);
	}
	ASSERT_TRUE(host->WaitForLine([](const std::string &l) { return l == "nerla-livekit: left the room"; }));
	ASSERT_TRUE(WaitUntil([&] { return Read(source).button_enabled; }));
	Panel panel = Read(source);
	EXPECT_EQ(panel.status, "Nerla.Playout.Disconnected");
	EXPECT_EQ(panel.status_kind, 2);
	EXPECT_EQ(panel.button, "connect");
	EXPECT_EQ(panel.button_text, "Nerla.Playout.Connect");
	EXPECT_EQ(panel.items.size(), 1u);
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u);
	EXPECT_EQ(room->clientDisconnects().size(), 1u);
	EXPECT_FALSE(room->hasVideoCallback("host", "cam"));
	EXPECT_FALSE(Click(source, "refresh")); // not connected
}

TEST_F(WorkersTest, RefreshMergesTheNewListOrShowsTheFailureAndKeepsTheMedia)
{
	MakeRoom(Offered());
	Populate();
	obs_source_t *source = NewSource();
	Configure(source, "abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Connected(source); }));

	// The service now offers another participant.
	meetings.front().sources_json = "[{\"identity\":\"late\",\"name\":\"Late Guest\"}]";
	RestartService();
	ASSERT_TRUE(Click(source, "refresh"));
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: 3 source(s) after refresh"; }));
	Panel refreshed = Read(source);
	const std::vector<std::pair<std::string, std::string>> expected = {
		{"", ""},
		{"Late Guest Nerla.Playout.Offline", "late"},
		{"Host", "host"},
		{"Second Camera", "cam2"},
	};
	EXPECT_EQ(refreshed.items, expected);
	EXPECT_EQ(refreshed.status, "Nerla.Playout.Connected Studio");

	// The meeting is gone: the sentence shows, the room and media go on.
	meetings.front().code = "gone";
	RestartService();
	ASSERT_TRUE(Click(source, "refresh"));
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l.rfind("nerla-livekit: refresh failed: ", 0) == 0; }));
	Panel failed = Read(source);
	EXPECT_EQ(failed.status_kind, 2);
	EXPECT_EQ(host->Count("nerla-livekit: refresh failed: " + failed.status), 1u);
	EXPECT_EQ(failed.items, expected);
	EXPECT_TRUE(Connected(source));
	const uint64_t frames = Outputs().video_calls.load();
	EXPECT_TRUE(WaitUntil([&] { return Outputs().video_calls.load() > frames + 2; }));
}

TEST_F(WorkersTest, RefreshAnsweredAfterADisconnectLogsZeroAndLeavesTheListEmpty)
{
	MakeRoom(Offered());
	Populate();
	AddMeeting("slow", kRoomUrl, nerla_dev::Behaviour::Slow, 400);
	RestartService();
	obs_source_t *source = NewSource();
	Configure(source, "abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Connected(source); }));

	Configure(source, "slow");
	ASSERT_TRUE(Click(source, "refresh"));
	EXPECT_FALSE(Click(source, "refresh")); // one refresh at a time
	ASSERT_TRUE(Click(source, "disconnect"));
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: 0 source(s) after refresh"; }));
	EXPECT_EQ(Read(source).items.size(), 1u);
}

class SavedChoiceTest : public WorkersTest {
protected:
	void SetUp() override
	{
		host_options.video = true; // obs_source_update applies settings on the video thread
		WorkersTest::SetUp();
	}
};

TEST_F(SavedChoiceTest, ASavedChoiceIsNotBoundByTheWorkerButByTheNextUpdate)
{
	MakeRoom(Offered());
	Populate();
	obs_source_t *source = NewSource();
	Configure(source, "abc");
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	obs_data_set_string(settings, "source_identity", "cam2");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Connected(source); }));
	EXPECT_EQ(host->CountContaining("nerla-livekit: showing"), 0u);
	EXPECT_EQ(host->CountContaining("nerla-livekit: bound"), 0u);
	EXPECT_EQ(Setting(source, "source_identity"), "cam2");

	OBSDataAutoRelease change = obs_data_create();
	obs_data_set_string(change, "source_identity", "cam2");
	obs_source_update(source, change);
	EXPECT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: bound 'cam2' (video 'cam', audio '')"; }));
	EXPECT_TRUE(room->hasVideoCallback("cam2", "cam"));
}
