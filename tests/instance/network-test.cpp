// A join that stalls, a room that resumes or is lost: Cancel, removal during
// a join, the reconnecting status and the rejoin schedule, on the stand-in
// with the rejoin clock shortened.

#include "listener.h"
#include "nerla-background.h"
#include "workers.h"

#include <livekit/livekit.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// The nominal delays of the rejoin lines logged so far, in order.
std::vector<int> RejoinDelays(const ObsTestHost &host)
{
	std::vector<int> delays;
	for (const std::string &line : host.Lines()) {
		int delay = 0;
		unsigned attempt = 0;
		if (std::sscanf(line.c_str(), "nerla-livekit: rejoining in %d s (try %u)", &delay, &attempt) == 2) {
			EXPECT_EQ(attempt, delays.size() + 1) << line;
			delays.push_back(delay);
		}
	}
	return delays;
}

} // namespace

class NetworkTest : public WorkersTest {
protected:
	void SetUp() override
	{
		WorkersTest::SetUp();
		NerlaSetRejoinUnit(kUnit);
	}
	void TearDown() override
	{
		WorkersTest::TearDown();
		NerlaSetRejoinUnit(std::chrono::seconds(1));
	}
	void Release(obs_source_t *source)
	{
		created.erase(std::remove(created.begin(), created.end(), source), created.end());
		ASSERT_TRUE(ReleaseAndAwaitDestroyed({source}));
	}
	static Panel Status(obs_source_t *source) { return Read(source); }
	void StopService() { service->Stop(); }
	void StartServiceAgain(int port)
	{
		service = std::make_unique<nerla_dev::DevService>(meetings);
		ASSERT_EQ(service->Start(port), port);
	}

	static constexpr milliseconds kUnit{25};
};

// Cancel abandons the join at once, wherever it is: in the access request or
// inside the room's join. The abandoned join is finished in the background
// and its room left; the next Connect works at once.
struct CancelCase {
	const char *what;
	bool in_join; // else in the access request
};

class CancelTest : public NetworkTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, CancelAbandonsTheJoinAndTheNextConnectWorks)
{
	const CancelCase &c = GetParam();
	const milliseconds stall(1500);
	MakePopulatedRoom(Offered(), c.in_join ? stall : milliseconds(0));
	ServeMeeting("slow", kRoomUrl, nerla_dev::Behaviour::Slow, static_cast<int>(stall.count()));
	obs_source_t *source = NewSource();
	Configure(source, c.in_join ? "abc" : "slow");

	ASSERT_TRUE(Click(source, "connect"));
	if (c.in_join)
		ASSERT_TRUE(WaitUntil([&] { return room->joins().size() == 1; }));
	else
		ASSERT_TRUE(WaitUntil([&] { return service->Requests().size() == 1; }));
	Panel connecting = Read(source);
	ExpectPanelState(connecting, PanelState::Connecting);

	const auto clicked = Clock::now();
	ASSERT_TRUE(Click(source, "connect")) << c.what;
	const double click_seconds = SecondsSince(clicked);
	Panel cancelled = Read(source);
	std::printf("%s: the Cancel click took %.4f s against a %.1f s stall\n", c.what, click_seconds,
		    stall.count() / 1000.0);
	EXPECT_LT(click_seconds, stall.count() / 1000.0 / 3) << c.what;
	EXPECT_EQ(cancelled.status, "Nerla.Playout.Disconnected") << c.what;
	EXPECT_EQ(cancelled.status_kind, 2) << c.what;
	ExpectPanelState(cancelled, PanelState::Disconnected);
	EXPECT_TRUE(Idle(source));
	EXPECT_EQ(host->Count("nerla-livekit: join cancelled"), 1u) << c.what;

	// The abandoned run ends by itself and says nothing; a join it got is
	// left, never attached.
	ASSERT_TRUE(NerlaFinishBackground(std::chrono::seconds(20))) << c.what;
	EXPECT_FALSE(Connected(source)) << c.what;
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Disconnected") << c.what;
	EXPECT_EQ(host->CountContaining("failed"), 0u) << c.what;
	EXPECT_EQ(room->joinedClients(), 0) << c.what;
	if (c.in_join) {
		EXPECT_EQ(room->clientDisconnects().size(), 1u) << c.what;
		EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u) << c.what;
	} else {
		EXPECT_TRUE(room->joins().empty()) << c.what; // the request was aborted
	}

	Configure(source, "abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(JoinedAndSettled(source));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Connected Studio");
}

INSTANTIATE_TEST_SUITE_P(Stalls, CancelTest,
			 ::testing::Values(CancelCase{"in the access request", false},
					   CancelCase{"in the room's join", true}),
			 NameByWhat());

// Removing a source whose join stalls returns at once: the join is finished
// and its room left in the background, which module unload waits for.
TEST_F(NetworkTest, RemovalDuringAStalledJoinReturnsAtOnceAndTheJoinIsFinishedBehind)
{
	const milliseconds stall(2000);
	MakePopulatedRoom({}, stall);

	// The control: a source with nothing to leave.
	obs_source_t *idle = NewSource("idle");
	auto start = Clock::now();
	Release(idle);
	const double control = SecondsSince(start);

	obs_source_t *source = NewSource();
	Configure(source, "abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return room->joins().size() == 1; }));
	start = Clock::now();
	Release(source);
	const double stalled = SecondsSince(start);
	std::printf("removal: %.4f s during a %.1f s join, %.4f s for an idle source\n", stalled,
		    stall.count() / 1000.0, control);
	EXPECT_LT(stalled, control + stall.count() / 1000.0 / 4);
	EXPECT_GE(NerlaBackgroundCount(), 1u); // the join, still under way

	const uint64_t frames_at_removal = Outputs().video_calls.load();
	ASSERT_TRUE(NerlaFinishBackground(std::chrono::seconds(20)));
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u);
	EXPECT_EQ(room->clientDisconnects().size(), 1u);
	EXPECT_EQ(room->joinedClients(), 0);
	EXPECT_EQ(room->clientsDestroyed(), 1);
	EXPECT_FALSE(room->hasVideoCallback("host", "cam")); // never bound: never attached
	EXPECT_EQ(Outputs().video_calls.load(), frames_at_removal);
}

// Module unload waits for the background, with a bound, and names what it
// leaves running.
TEST_F(NetworkTest, FinishingTheBackgroundIsBoundedAndNamesWhatIsLeft)
{
	MakePopulatedRoom({}, milliseconds(1500));
	obs_source_t *source = NewSource();
	Configure(source, "abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return room->joins().size() == 1; }));
	Release(source);

	const auto start = Clock::now();
	EXPECT_FALSE(NerlaFinishBackground(milliseconds(100)));
	EXPECT_LT(SecondsSince(start), 1.0);
	EXPECT_EQ(host->Count("nerla-livekit: left running at unload: a connect"), 1u);
	EXPECT_TRUE(NerlaFinishBackground(std::chrono::seconds(20)));
}

// What unload does first: a join that would stall for minutes gives up when
// the SDK stops waiting, and the background then ends at once.
TEST_F(NetworkTest, StoppingTheSdksWaitsEndsAStalledJoin)
{
	MakePopulatedRoom({}, std::chrono::minutes(10));
	obs_source_t *source = NewSource();
	Configure(source, "abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return room->joins().size() == 1; }));
	Release(source);

	EXPECT_EQ(livekit::stopWaiting(), 1u);
	EXPECT_TRUE(NerlaFinishBackground(std::chrono::seconds(20)));
	EXPECT_EQ(room->joinedClients(), 0);
	EXPECT_EQ(host->CountContaining("no longer waited for, the SDK is stopping"), 1u) << host->Log();
}

// The engine's own resume: the status says so, in the warning style, and
// comes back to the joined room's; the list and the binding stay.
TEST_F(NetworkTest, ReconnectingShowsAWarningUntilTheRoomHasReconnected)
{
	MakePopulatedRoom(Offered());
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));
	const Panel joined = Read(source);
	TrackPanelRefreshes(source);

	room->raiseReconnecting();
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: connection lost; the room is reconnecting"; }));
	Panel reconnecting = Read(source);
	EXPECT_EQ(reconnecting.status, "Nerla.Playout.Reconnecting");
	EXPECT_EQ(reconnecting.status_kind, OBS_TEXT_INFO_WARNING);
	EXPECT_EQ(reconnecting.items, joined.items);
	EXPECT_TRUE(Connected(source));
	EXPECT_TRUE(WaitUntil([&] { return panel_refreshes.load() >= 1; }));

	room->raiseReconnected();
	ASSERT_TRUE(
		host->WaitForLine([](const std::string &l) { return l == "nerla-livekit: the room has reconnected"; }));
	Panel back = Read(source);
	EXPECT_EQ(back.status, "Nerla.Playout.Connected Studio");
	EXPECT_EQ(back.status_kind, 3);
	EXPECT_EQ(back.items, joined.items);
	EXPECT_TRUE(WaitUntil([&] { return panel_refreshes.load() >= 2; }));
	EXPECT_EQ(InstanceOf(source)->bound_identity, "host");

	// Well past the resume's bound: nothing more happens.
	std::this_thread::sleep_for(kUnit * 14);
	EXPECT_EQ(room->joins().size(), 1u);
	EXPECT_EQ(host->CountContaining("rejoining"), 0u);
}

// A resume that does not succeed within its bound: the room is given up and
// a fresh one joined, with the participant bound again.
TEST_F(NetworkTest, AResumeThatDoesNotSucceedIsReplacedByARejoin)
{
	MakePopulatedRoom(Offered());
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));
	ASSERT_TRUE(room->hasVideoCallback("host", "cam"));

	room->raiseReconnecting();
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) {
			return l == "nerla-livekit: the room did not resume within 10 s; rejoining";
		},
		std::chrono::seconds(10)));
	ASSERT_TRUE(host->WaitForLine([](const std::string &l) { return l == "nerla-livekit: rejoined after 1 tries"; },
				      std::chrono::seconds(10)));
	ASSERT_TRUE(JoinedAndSettled(source));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Connected Studio");
	EXPECT_EQ(room->joins().size(), 2u);
	EXPECT_EQ(service->Requests().size(), 2u);                                     // a fresh access request
	EXPECT_TRUE(WaitUntil([&] { return room->clientDisconnects().size() == 1; })); // the old room left
	EXPECT_EQ(InstanceOf(source)->bound_identity, "host");
	EXPECT_TRUE(WaitUntil([&] { return room->hasVideoCallback("host", "cam"); }));
}

// A room lost without anyone asking is rejoined by itself, backing off
// 1, 2, 4, 8 and then 10 units while the service cannot be reached, each try
// with a fresh access request; the participant is bound again once joined.
TEST_F(NetworkTest, ALostRoomIsRejoinedWithTheBackOffScheduleAndBoundAgain)
{
	MakePopulatedRoom(Offered());
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));
	const int port = service->port();
	StopService();

	room->endRoom(livekit::DisconnectReason::ServerShutdown);
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: room lost (reason 3); rejoining"; }));
	EXPECT_FALSE(Connected(source));
	Panel lost = Read(source);
	EXPECT_EQ(lost.button, "disconnect");
	EXPECT_TRUE(lost.button_enabled);
	EXPECT_FALSE(lost.list_enabled);
	EXPECT_EQ(lost.status_kind, OBS_TEXT_INFO_WARNING);

	ASSERT_TRUE(
		host->WaitForLine([](const std::string &l) { return l == "nerla-livekit: rejoining in 10 s (try 6)"; },
				  std::chrono::seconds(20)));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.ReconnectingTry (6)");
	EXPECT_EQ(Read(source).status_kind, OBS_TEXT_INFO_WARNING);
	ASSERT_NO_FATAL_FAILURE(StartServiceAgain(port));

	ASSERT_TRUE(JoinedAndSettled(source));
	const std::vector<int> delays = RejoinDelays(*host);
	ASSERT_GE(delays.size(), 6u);
	EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 6), (std::vector<int>{1, 2, 4, 8, 10, 10}));
	EXPECT_TRUE(std::all_of(delays.begin() + 6, delays.end(), [](int d) { return d == 10; }));
	EXPECT_GE(host->CountContaining("nerla-livekit: rejoin try "), 5u); // each failed try said why
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Connected Studio");
	EXPECT_EQ(room->joins().size(), 2u);
	EXPECT_TRUE(WaitUntil([&] { return room->hasVideoCallback("host", "cam"); }));
	EXPECT_EQ(InstanceOf(source)->bound_identity, "host");
}

// While a try waits, the rejoin probes the LiveKit server it last joined: a
// server that took connections all along but refuses the join keeps the
// back-off; one found unreachable is tried again as soon as it takes
// connections, well before the back-off's next try.
TEST_F(NetworkTest, AServerBackFromAnOutageIsTriedAtOnceAndOneThatRefusesKeepsTheBackOff)
{
	// Long enough a unit that a probe's round is short beside a delay.
	NerlaSetRejoinUnit(milliseconds(100));
	auto listener = std::make_unique<LoopbackListener>();
	ASSERT_TRUE(listener->ok());
	const uint16_t port = listener->port();
	const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/probed";
	MakePopulatedRoom(Offered());
	livekit::testing::RoomConfig config = RoomConfigFor(url, kToken, "Probed");
	auto probed = livekit::testing::registerRoom(config);
	probed->addParticipant("host", "Host");
	ServeMeeting("probed", url, nerla_dev::Behaviour::Normal);
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "probed"));

	// Up, but every join refused: the tries keep their delays.
	livekit::testing::unregisterRoom(url);
	probed->endRoom(livekit::DisconnectReason::ServerShutdown);
	const auto logged = [&](const std::string &line) {
		return host->Count("nerla-livekit: " + line) > 0;
	};
	ASSERT_TRUE(WaitUntil([&] { return logged("rejoining in 10 s (try 5)"); }, std::chrono::seconds(20)));
	const auto try5 = Clock::now();
	ASSERT_TRUE(WaitUntil([&] { return logged("rejoining in 10 s (try 6)"); }, std::chrono::seconds(20)));
	const double back_off = SecondsSince(try5);
	EXPECT_EQ(host->CountContaining("answers again"), 0u);
	EXPECT_GT(listener->silent(), 0); // it was probed

	// Gone: once a try has failed with nothing listening, the server's
	// return cuts the wait short.
	listener.reset();
	ASSERT_TRUE(WaitUntil([&] { return logged("rejoining in 10 s (try 8)"); }, std::chrono::seconds(20)));
	probed = livekit::testing::registerRoom(config);
	probed->addParticipant("host", "Host");
	const auto back = Clock::now();
	listener = std::make_unique<LoopbackListener>(port);
	ASSERT_TRUE(listener->ok());
	ASSERT_TRUE(
		host->WaitForLine([](const std::string &l) { return l.rfind("nerla-livekit: rejoined after", 0) == 0; },
				  std::chrono::seconds(20)));
	const double rejoined = SecondsSince(back);
	std::printf("rejoined %.3f s after the server was back; tries of the back-off %.3f s apart\n", rejoined,
		    back_off);
	EXPECT_LT(rejoined, back_off / 2);
	// The try that joined came of the probe, not of its delay.
	const std::vector<std::string> lines = host->Lines();
	const auto cut =
		std::find(lines.begin(), lines.end(), "nerla-livekit: the server answers again; rejoining now");
	ASSERT_NE(cut, lines.end());
	EXPECT_EQ(std::count(lines.begin(), lines.end(), *cut), 1);
	EXPECT_EQ(std::count_if(cut, lines.end(),
				[](const std::string &l) { return l.rfind("nerla-livekit: rejoining in", 0) == 0; }),
		  0);
	EXPECT_TRUE(std::any_of(cut, lines.end(),
				[](const std::string &l) { return l.rfind("nerla-livekit: rejoined after", 0) == 0; }));
	ASSERT_TRUE(JoinedAndSettled(source));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Connected Studio");
}

// A probe of a server that takes no connection is bounded: a Disconnect
// while the rejoin probes one ends the rejoin well within the try's delay,
// which it would otherwise wait out.
TEST_F(NetworkTest, ADisconnectWhileAProbeHangsEndsTheRejoinWithinTheProbesBound)
{
	// A unit of 400 ms: probes of up to 200 ms, try 4 waits 3.2 s.
	NerlaSetRejoinUnit(milliseconds(400));
	LoopbackListener blackhole(0, false, 0);
	ASSERT_TRUE(blackhole.ok());
	const int queued = QueuedClient(blackhole.port()); // the backlog is full now
	ASSERT_GE(queued, 0);
	const std::string url = "ws://127.0.0.1:" + std::to_string(blackhole.port()) + "/blackholed";
	MakePopulatedRoom(Offered());
	auto blackholed = livekit::testing::registerRoom(RoomConfigFor(url, kToken, "Blackholed"));
	ServeMeeting("blackholed", url, nerla_dev::Behaviour::Normal);
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "blackholed"));

	livekit::testing::unregisterRoom(url);
	blackholed->endRoom(livekit::DisconnectReason::ServerShutdown);
	ASSERT_TRUE(
		host->WaitForLine([](const std::string &l) { return l == "nerla-livekit: rejoining in 8 s (try 4)"; },
				  std::chrono::seconds(20)));
	const auto clicked = Clock::now();
	ASSERT_TRUE(Click(source, "disconnect"));
	ASSERT_TRUE(NerlaFinishBackground(std::chrono::seconds(10)));
	const double ended = SecondsSince(clicked);
	std::printf("the rejoin ended %.3f s after the click (probe bound 0.2 s, try delay 3.2 s)\n", ended);
	EXPECT_LT(ended, 1.6);
	EXPECT_EQ(host->CountContaining("rejoining in 10 s"), 0u);
	EXPECT_EQ(Read(source).status, "Nerla.Playout.Disconnected");
	close(queued);
}

// What ends a rejoin: the user's Disconnect, the source's removal, the
// service's refusal (its sentence shown), and no rejoin at all when the
// server ended this viewer's part on purpose.
struct StopCase {
	const char *what;
	livekit::DisconnectReason reason;
	enum { Nothing, Disconnect, Remove, Refuse } then;
	const char *status; // the status it ends with
};

class RejoinStopTest : public NetworkTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RejoinStopTest, TheRejoinStopsAndSaysWhy)
{
	const StopCase &c = GetParam();
	MakePopulatedRoom(Offered());
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));
	const int port = service->port();
	std::string refusal;
	if (c.then == StopCase::Refuse) {
		meetings.front().code = "gone"; // the meeting is over
		service->Stop();
		ASSERT_NO_FATAL_FAILURE(StartServiceAgain(port));
		NerlaWatchAccess direct;
		refusal = NerlaFaultSentence(NerlaFetchWatchAccess(Link(), "", "Producer", direct));
		ASSERT_FALSE(refusal.empty());
	} else {
		StopService();
	}
	room->endRoom(c.reason);

	if (c.then == StopCase::Nothing) {
		ASSERT_TRUE(host->WaitForLine(
			[](const std::string &l) { return l == "nerla-livekit: room disconnected"; }));
		std::this_thread::sleep_for(kUnit * 4);
	} else if (c.then == StopCase::Refuse) {
		ASSERT_TRUE(WaitUntil([&] { return Read(source).status_kind == 2; })) << c.what;
	} else {
		ASSERT_TRUE(host->WaitForLine([](const std::string &l) {
			return l == "nerla-livekit: rejoining in 2 s (try 2)";
		})) << c.what;
		if (c.then == StopCase::Disconnect) {
			ASSERT_TRUE(Click(source, "disconnect")) << c.what;
			ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
		} else {
			const auto start = Clock::now();
			Release(source);
			EXPECT_LT(SecondsSince(start), 1.0) << c.what;
		}
	}
	ASSERT_TRUE(NerlaFinishBackground(std::chrono::seconds(10))) << c.what;
	const size_t tries = RejoinDelays(*host).size();
	std::this_thread::sleep_for(kUnit * 12);
	EXPECT_EQ(RejoinDelays(*host).size(), tries) << c.what << ": tries went on";
	EXPECT_EQ(room->joins().size(), 1u) << c.what;
	if (c.then == StopCase::Remove)
		return;
	const Panel panel = Read(source);
	if (*c.status)
		EXPECT_EQ(panel.status, c.status) << c.what;
	else
		EXPECT_EQ(panel.status, refusal) << c.what;
	EXPECT_EQ(panel.status_kind, 2) << c.what;
	ExpectPanelState(panel, PanelState::Disconnected);
	EXPECT_FALSE(Connected(source)) << c.what;
}

using Reason = livekit::DisconnectReason;
INSTANTIATE_TEST_SUITE_P(Ends, RejoinStopTest,
			 ::testing::Values(StopCase{"room deleted", Reason::RoomDeleted, StopCase::Nothing,
						    "Nerla.Playout.Disconnected"},
					   StopCase{"viewer removed", Reason::ParticipantRemoved, StopCase::Nothing,
						    "Nerla.Playout.Disconnected"},
					   StopCase{"Disconnect clicked", Reason::UnknownReason, StopCase::Disconnect,
						    "Nerla.Playout.Disconnected"},
					   StopCase{"source removed", Reason::ServerShutdown, StopCase::Remove, ""},
					   StopCase{"meeting over", Reason::ServerShutdown, StopCase::Refuse, ""}),
			 NameByWhat());

// An engine that has failed joins nothing more; the status says so, not
// "try again".
TEST_F(NetworkTest, AFailedEngineHasASentenceOfItsOwn)
{
	MakeRoom({});
	livekit::testing::RoomConfig broken = RoomConfigFor(kRoomUrl, kToken, "Studio");
	broken.join_fails = true;
	room = livekit::testing::registerRoom(broken);
	obs_source_t *source = NewSource();
	Configure(source, "abc");
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.RoomFailed");

	livekit::testing::setUnusable(true);
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return Idle(source); }));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.EngineFailed");
	EXPECT_EQ(Read(source).status_kind, 2);
}

// Update, on OBS's graphics thread, records the choice and returns: it waits
// neither for the instance's lock (held here as a handler binding inside the
// engine would) nor for the room. The binding follows once the lock is free.
TEST_F(NetworkTest, UpdateReturnsAtOnceWhileTheLockIsHeldAndTheBindingFollows)
{
	MakePopulatedRoom(Offered());
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));
	nerla_livekit *instance = InstanceOf(source);
	ASSERT_EQ(instance->bound_identity, "host");

	const milliseconds hold(600);
	std::atomic<double> update_seconds{-1};
	std::thread graphics;
	{
		std::unique_lock<std::mutex> lock(instance->mutex);
		graphics = std::thread([&] {
			OBSDataAutoRelease settings = obs_data_create();
			obs_data_set_string(settings, "source_identity", "cam2");
			const auto start = Clock::now();
			NerlaUpdate(instance, settings);
			update_seconds = SecondsSince(start);
		});
		// Held this long whatever Update does: an Update that waits for
		// the lock returns only after it.
		std::this_thread::sleep_for(hold);
		EXPECT_GE(update_seconds.load(), 0.0) << "Update was still waiting when the lock was let go";
		EXPECT_EQ(instance->bound_identity, "host"); // nothing bound under a held lock
	}
	graphics.join();
	std::printf("Update took %.4f s while the lock was held\n", update_seconds.load());
	EXPECT_LT(update_seconds, hold.count() / 1000.0 / 3);
	ASSERT_TRUE(ChoiceApplied(source));
	EXPECT_EQ(instance->bound_identity, "cam2");
	EXPECT_EQ(instance->chosen_identity, "cam2");
	EXPECT_TRUE(room->hasVideoCallback("cam2", "cam"));
	EXPECT_FALSE(room->hasVideoCallback("host", "cam"));
}
