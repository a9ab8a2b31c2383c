// The whole road of one connection through the libobs API: the panel's
// buttons, its state, settings updates and the "connected" procedure,
// against the development access service and stand-in rooms.

#include <curl/curl.h>

#include <algorithm>
#include <future>
#include <thread>

#include "workers.h"

TEST_F(WorkersTest, ConnectShowsConnectingThenJoinsListsAndBindsTheFirstOnlineRow)
{
	MakePopulatedRoom(Offered());
	ServeMeeting("slow", kRoomUrl, nerla_dev::Behaviour::Slow, 400);
	obs_source_t *source = NewSource();
	Configure(source, "slow");

	Panel idle = Read(source);
	ExpectPanelState(idle, PanelState::Disconnected);
	EXPECT_EQ(idle.refresh_text, "\xE2\x86\xBB");
	ASSERT_EQ(idle.items.size(), 1u);
	EXPECT_EQ(idle.items[0], std::make_pair(std::string(), std::string()));

	ASSERT_TRUE(Click(source, "connect"));
	Panel connecting = Read(source);
	EXPECT_EQ(connecting.status, "Nerla.Playout.Connecting");
	EXPECT_EQ(connecting.status_kind, 0);
	ExpectPanelState(connecting, PanelState::Connecting);

	ASSERT_TRUE(JoinedAndSettled(source));
	Panel joined = Read(source);
	EXPECT_EQ(joined.status, "Nerla.Playout.Connected Studio");
	EXPECT_EQ(joined.status_kind, 3);
	ExpectPanelState(joined, PanelState::Connected);
	const std::vector<std::pair<std::string, std::string>> expected = {
		{"", ""},
		{"Absent Guest Nerla.Playout.Offline", "absent"},
		{"Host (service)", "host"},
		{"Second Camera", "cam2"},
	};
	EXPECT_EQ(joined.items, expected);
	EXPECT_EQ(room->joins().size(), 1u);
	EXPECT_EQ(room->joins()[0].token, kToken);
	EXPECT_FALSE(room->joins()[0].auto_subscribe) << "only what is shown is subscribed";

	// The service's participant name was trimmed; the choice is stored and bound.
	NerlaMeetingLink asked;
	asked.meeting_code = "slow";
	asked.participant_name = "Producer";
	EXPECT_EQ(service->Requests().back().body, NerlaRequestBody(asked, ""));
	EXPECT_EQ(Setting(source, "source_identity"), "host");
	{
		// Stored as the default, so that OBS's dialog, which compares the
		// values the user set, does not ask about a change nobody made.
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		EXPECT_FALSE(obs_data_has_user_value(settings, "source_identity"));
		EXPECT_EQ(std::string(obs_data_get_json(settings)).find("source_identity"), std::string::npos);
	}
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
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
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

// A clicked panel redraws itself as "Connecting…": a run that ends as the
// one before it did still has that panel refreshed.
TEST_F(WorkersTest, ARunEndingAsThePreviousOneStillRefreshesTheClickedPanel)
{
	MakeRoom({});
	obs_source_t *source = NewSource();
	Configure(source, "unknown");
	TrackPanelRefreshes(source);
	for (int click = 1; click <= 2; ++click) {
		ASSERT_TRUE(Click(source, "connect"));
		ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
		// The run asks for the refresh after it has cleared its flag.
		EXPECT_TRUE(WaitUntil([&] { return panel_refreshes.load() >= click; }));
		EXPECT_EQ(panel_refreshes.load(), click);
		EXPECT_EQ(Read(source).status_kind, 2);
	}
}

TEST_F(WorkersTest, JoinFailureKeepsALeftoverRoomAndALaterJoinReplacesIt)
{
	MakePopulatedRoom({});
	livekit::testing::RoomConfig broken = RoomConfigFor("ws://127.0.0.1:7880/broken", kToken, "");
	broken.join_fails = true;
	auto broken_room = livekit::testing::registerRoom(broken);
	livekit::testing::RoomConfig second = RoomConfigFor("ws://127.0.0.1:7880/second", kToken, "Second");
	auto second_room = livekit::testing::registerRoom(second);
	second_room->addParticipant("p2", "P2");
	second_room->publishTrack("p2", TrackKind::KIND_VIDEO, "cam");
	AddMeeting("broken", broken.url, nerla_dev::Behaviour::Normal);
	AddMeeting("second", second.url, nerla_dev::Behaviour::Normal);
	meetings.back().room_name = "Second";
	RestartService();

	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));
	room->endRoom();
	ASSERT_TRUE(WaitUntil([&] { return !Connected(source); }));
	livekit::Room *leftover = instance->room.get();
	ASSERT_NE(leftover, nullptr);

	Configure(source, "broken");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(host->WaitForLine([](const std::string &l) { return l == "nerla-livekit: room connect failed"; }));
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.RoomFailed");
	EXPECT_EQ(Read(source).status_kind, 2);
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		EXPECT_EQ(instance->room.get(), leftover);
	}
	EXPECT_EQ(broken_room->joinedClients(), 0);

	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "second"));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Connected Second");
	EXPECT_EQ(room->clientsDestroyed(), 1);              // the leftover, replaced
	EXPECT_FALSE(room->hasVideoCallback("host", "cam")); // its binding cleared
	EXPECT_EQ(InstanceOf(source)->bound_identity, "");   // the saved choice names the old room's host
}

TEST_F(WorkersTest, DisconnectEmptiesAtOnceLeavesOnceAndEndsDisconnected)
{
	MakePopulatedRoom(Offered(), std::chrono::milliseconds(0), std::chrono::milliseconds(300));
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));

	ASSERT_TRUE(Click(source, "disconnect"));
	EXPECT_FALSE(Connected(source));
	Panel leaving = Read(source);
	EXPECT_EQ(leaving.status, "Nerla.Playout.Disconnecting");
	EXPECT_EQ(leaving.status_kind, 0);
	ExpectPanelState(leaving, PanelState::Disconnecting);
	EXPECT_FALSE(Click(source, "connect")); // ignored while the leave runs
	{
		nerla_livekit *instance = InstanceOf(source);
		std::lock_guard<std::mutex> lock(instance->mutex);
		EXPECT_TRUE(instance->sources.empty());
		EXPECT_TRUE(instance->watch_sources.empty());
		EXPECT_EQ(instance->room, nullptr);
	}
	ASSERT_TRUE(host->WaitForLine([](const std::string &l) { return l == "nerla-livekit: left the room"; }));
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
	Panel panel = Read(source);
	EXPECT_EQ(panel.status, "Nerla.Playout.Disconnected");
	EXPECT_EQ(panel.status_kind, 2);
	ExpectPanelState(panel, PanelState::Disconnected);
	// Only the saved choice stays listed, so that OBS's list keeps it.
	const std::vector<std::pair<std::string, std::string>> kept = {{"", ""},
								       {"host Nerla.Playout.Offline", "host"}};
	EXPECT_EQ(panel.items, kept);
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u);
	EXPECT_EQ(room->clientDisconnects().size(), 1u);
	EXPECT_FALSE(room->hasVideoCallback("host", "cam"));
	EXPECT_FALSE(Click(source, "refresh")); // not connected
}

TEST_F(WorkersTest, RefreshMergesTheNewListOrShowsTheFailureAndKeepsTheMedia)
{
	MakePopulatedRoom(Offered());
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));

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

	// Back again, under another room name: the next refresh puts back the
	// joined status, with the name of the room joined.
	meetings.front().code = "abc";
	meetings.front().room_name = "Renamed";
	RestartService();
	ASSERT_TRUE(Click(source, "refresh"));
	ASSERT_TRUE(WaitUntil([&] { return host->Count("nerla-livekit: 3 source(s) after refresh") == 2; }));
	Panel recovered = Read(source);
	EXPECT_EQ(recovered.status, "Nerla.Playout.Connected Studio");
	EXPECT_EQ(recovered.status_kind, kNerlaStatusJoined);
	EXPECT_EQ(recovered.items, expected);
}

TEST_F(WorkersTest, RefreshAnsweredAfterADisconnectLogsZeroAndLeavesTheListEmpty)
{
	MakePopulatedRoom(Offered());
	ServeMeeting("slow", kRoomUrl, nerla_dev::Behaviour::Slow, 400);
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));

	Configure(source, "slow");
	ASSERT_TRUE(Click(source, "refresh"));
	EXPECT_FALSE(Click(source, "refresh")); // one refresh at a time
	ASSERT_TRUE(Click(source, "disconnect"));
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: 0 source(s) after refresh"; }));
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
	const Panel after = Read(source);
	EXPECT_EQ(after.items.size(), 2u); // the empty row and the saved choice
	// A late success does not claim the room is joined.
	EXPECT_EQ(after.status, "Nerla.Playout.Disconnected");
}

// A room the server ended stays in the record; when a new join replaces it,
// one of its handlers may be waiting for the instance lock that the connect
// run holds. The old room must be destroyed only after the lock is released,
// or its destructor would wait for that handler forever.
TEST_F(WorkersTest, ReplacingARoomWhoseHandlerWaitsForTheLockDoesNotDeadlock)
{
	MakePopulatedRoom({});
	livekit::testing::RoomConfig second = RoomConfigFor("ws://127.0.0.1:7880/second", kToken, "Second");
	second.join_delay = std::chrono::milliseconds(300);
	auto second_room = livekit::testing::registerRoom(second);
	AddMeeting("second", second.url, nerla_dev::Behaviour::Normal);
	meetings.back().room_name = "Second";
	RestartService();

	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	ConnectNow(source);
	ASSERT_TRUE(instance->connected.load());
	// The state a server-ended room leaves, with the first room still able to
	// raise events.
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		instance->connected.exchange(false);
	}

	std::thread worker(
		[&] { NerlaConnectWorker(instance, Link("second"), "", "Producer", "", instance->connect_run); });
	ASSERT_TRUE(WaitUntil([&] { return second_room->joins().size() == 1; }));
	room->addParticipant("newcomer", "Newcomer"); // its handler now waits for the lock

	auto finished = std::async(std::launch::async, [&] { worker.join(); });
	ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "connect run deadlocked";
	EXPECT_TRUE(instance->connected.load());
	EXPECT_EQ(room->clientsDestroyed(), 1);
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Connected Second");
}

// Faults at the access service: each shows the client's own sentence, and the
// instance stays usable for the next Connect.
class ServiceFaultTest : public WorkersTest, public ::testing::WithParamInterface<nerla_dev::Behaviour> {};

TEST_P(ServiceFaultTest, FaultShowsTheSentenceAndTheNextConnectWorks)
{
	MakePopulatedRoom({});
	ServeMeeting("fault", kRoomUrl, GetParam());
	NerlaWatchAccess direct;
	const std::string sentence = NerlaFaultSentence(NerlaFetchWatchAccess(Link("fault"), "", "Producer", direct));

	obs_source_t *source = NewSource();
	Configure(source, "fault");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }, std::chrono::seconds(30)));
	if (sentence.empty()) {
		EXPECT_EQ(Read(source).status, "Nerla.Playout.Connected Studio");
		ASSERT_TRUE(Click(source, "disconnect"));
		ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
	} else {
		EXPECT_EQ(Read(source).status, sentence);
		EXPECT_EQ(Read(source).status_kind, 2);
	}

	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Connected Studio");
}

static std::string FaultName(const ::testing::TestParamInfo<nerla_dev::Behaviour> &info)
{
	switch (info.param) {
	case nerla_dev::Behaviour::RedirectLoop:
		return "RedirectLoop";
	case nerla_dev::Behaviour::CloseMidBody:
		return "CloseMidBody";
	case nerla_dev::Behaviour::HugeBody:
		return "HugeBody";
	case nerla_dev::Behaviour::InvalidUtf8:
		return "InvalidUtf8";
	case nerla_dev::Behaviour::HtmlError:
		return "HtmlError";
	case nerla_dev::Behaviour::EndlessBody:
		return "EndlessBody";
	default:
		return "Other" + std::to_string(info.index);
	}
}

INSTANTIATE_TEST_SUITE_P(Faults, ServiceFaultTest,
			 ::testing::Values(nerla_dev::Behaviour::RedirectLoop, nerla_dev::Behaviour::CloseMidBody,
					   nerla_dev::Behaviour::HugeBody, nerla_dev::Behaviour::InvalidUtf8,
					   nerla_dev::Behaviour::HtmlError, nerla_dev::Behaviour::EndlessBody),
			 FaultName);

TEST_F(WorkersTest, RefusedConnectionShowsTheFailureAndTheNextConnectWorks)
{
	MakePopulatedRoom({});
	obs_source_t *source = NewSource();
	const std::string link = Link();
	const int port = service->port();
	service->Stop();
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	obs_data_set_string(settings, "meeting_link", link.c_str());
	obs_data_set_string(settings, "participant_name", "Producer");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }, std::chrono::seconds(15)));
	EXPECT_EQ(Read(source).status,
		  std::string("Nerla.Playout.Failed ") + curl_easy_strerror(CURLE_COULDNT_CONNECT));

	service = std::make_unique<nerla_dev::DevService>(meetings);
	ASSERT_EQ(service->Start(port), port);
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(JoinedAndSettled(source));
}

// A worker that has cleared its busy flag may still be destroying a room,
// whose destructor waits for a handler that waits for the instance lock. The
// state is forced: the previous worker's thread waits for the lock itself.
TEST_F(WorkersTest, AClickNeverJoinsTheFinishingWorkerUnderTheLock)
{
	MakePopulatedRoom(Offered());
	obs_source_t *source = NewSource();
	Configure(source, "abc");
	nerla_livekit *instance = InstanceOf(source);
	std::atomic<bool> give_up{false};
	std::atomic<bool> got_lock{false};
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		instance->connect_thread = std::thread([&] {
			// Still destroying the room when the click comes; then its
			// handler wants the lock.
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			while (!give_up.load()) {
				if (instance->mutex.try_lock()) {
					got_lock = true;
					instance->mutex.unlock();
					return;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		});
	}
	auto click = std::async(std::launch::async, [&] { return Click(source, "connect"); });
	const bool returned = click.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
	give_up = true;
	EXPECT_TRUE(returned) << "the click waited, holding the lock, for a worker that waits for that lock";
	EXPECT_TRUE(click.get());
	EXPECT_TRUE(got_lock.load());
	ASSERT_TRUE(JoinedAndSettled(source));
}

TEST_F(WorkersTest, TheRefreshWorkerMergesOnlyUnderTheLock)
{
	MakePopulatedRoom(Offered());
	ServeMeeting("slow", kRoomUrl, nerla_dev::Behaviour::Slow, 200);
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));

	Configure(source, "slow");
	ASSERT_TRUE(Click(source, "refresh"));
	{
		// The answer comes while the lock is held here; the worker must wait
		// for it before it touches the list or says anything.
		std::lock_guard<std::mutex> lock(instance->mutex);
		std::this_thread::sleep_for(std::chrono::milliseconds(800));
		EXPECT_EQ(host->CountContaining(" source(s) after refresh"), 0u);
		EXPECT_TRUE(instance->refreshing);
	}
	EXPECT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: 3 source(s) after refresh"; }));
}

// Every status a worker ends with is followed by a panel refresh, so that an
// open dialog does not keep showing "Connecting…".
struct PanelSignals {
	nerla_livekit *instance = nullptr;
	std::mutex mutex;
	std::vector<std::string> statuses; // the status at each refresh signal
};

static void RecordStatus(void *data, calldata_t *)
{
	auto *signals = static_cast<PanelSignals *>(data);
	std::string status;
	{
		std::lock_guard<std::mutex> lock(signals->instance->mutex);
		status = signals->instance->status_text;
	}
	std::lock_guard<std::mutex> lock(signals->mutex);
	signals->statuses.push_back(status);
}

struct EndCase {
	const char *what;
	const char *code;  // meeting to connect to
	bool disconnect;   // then disconnect
	const char *final; // the status the run ends with; empty: the service's sentence
};

class WorkerEndTest : public WorkersTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WorkerEndTest, TheLastPanelRefreshShowsTheFinalStatus)
{
	const EndCase &c = GetParam();
	MakePopulatedRoom(Offered());
	ServeMeeting("noroom", "ws://127.0.0.1:1/nowhere", nerla_dev::Behaviour::Normal);
	obs_source_t *source = NewSource();
	Configure(source, c.code);
	PanelSignals signals;
	signals.instance = InstanceOf(source);
	signal_handler_t *handler = obs_source_get_signal_handler(source);
	signal_handler_connect(handler, "update_properties", RecordStatus, &signals);

	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
	if (c.disconnect) {
		ASSERT_TRUE(Connected(source));
		ASSERT_TRUE(Click(source, "disconnect"));
		ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
	}
	// Room events may refresh the panel too; none changes the status.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	signal_handler_disconnect(handler, "update_properties", RecordStatus, &signals);

	const std::string final = Read(source).status;
	if (*c.final)
		EXPECT_EQ(final, c.final) << c.what;
	std::lock_guard<std::mutex> lock(signals.mutex);
	ASSERT_FALSE(signals.statuses.empty()) << c.what;
	EXPECT_EQ(signals.statuses.back(), final) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Ends, WorkerEndTest,
			 ::testing::Values(EndCase{"access failure", "unknown", false, ""},
					   EndCase{"join failure", "noroom", false, "Nerla.Playout.RoomFailed"},
					   EndCase{"joined", "abc", false, "Nerla.Playout.Connected Studio"},
					   EndCase{"disconnect", "abc", true, "Nerla.Playout.Disconnected"}),
			 NameByWhat());

// OBS 29 redraws a clicked panel from the properties it has, without asking
// for new ones: the click must put the new state into them.
TEST_F(WorkersTest, TheClickedPanelShowsTheNewStateAtOnce)
{
	MakePopulatedRoom(Offered(), std::chrono::milliseconds(0), std::chrono::milliseconds(300));
	ServeMeeting("slow", kRoomUrl, nerla_dev::Behaviour::Slow, 300);
	obs_source_t *source = NewSource();
	Configure(source, "slow");

	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *button = obs_properties_get(props, "connect");
	ASSERT_TRUE(obs_property_button_clicked(button, source));
	EXPECT_STREQ(obs_property_description(button), "Nerla.Playout.Cancel");
	EXPECT_TRUE(obs_property_enabled(button));
	EXPECT_STREQ(obs_property_long_description(obs_properties_get(props, "status")), "Nerla.Playout.Connecting");
	EXPECT_EQ(obs_property_text_info_type(obs_properties_get(props, "status")), OBS_TEXT_INFO_NORMAL);
	obs_properties_destroy(props);
	ASSERT_TRUE(JoinedAndSettled(source));

	props = obs_source_properties(source);
	button = obs_properties_get(props, "disconnect");
	ASSERT_TRUE(obs_property_enabled(obs_properties_get(props, "source_identity")));
	ASSERT_TRUE(obs_property_button_clicked(button, source));
	EXPECT_STREQ(obs_property_description(button), "Nerla.Playout.Disconnecting");
	EXPECT_FALSE(obs_property_enabled(button));
	EXPECT_FALSE(obs_property_enabled(obs_properties_get(props, "source_identity")));
	EXPECT_FALSE(obs_property_enabled(obs_properties_get(props, "refresh")));
	EXPECT_STREQ(obs_property_long_description(obs_properties_get(props, "status")), "Nerla.Playout.Disconnecting");
	obs_properties_destroy(props);
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
}
