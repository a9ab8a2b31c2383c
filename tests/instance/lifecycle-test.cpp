// Creating and destroying sources, with rooms joined, joining and leaving.

#include "nerla-background.h"
#include "workers.h"

#include <thread>

// Checks what destroying a source does to its room at each stage: never connected, joined,
// joining, leaving, or waiting on an access request. Cases that need a room call MakeRoom first,
// then JoinWithPattern to put a publishing participant in it. They bring the source to the wanted
// stage and call Release, which waits for both the destruction and the background work. Only then
// do they read the log and the room's counters, which are final by that point.
class LifecycleTest : public InstanceTest {
protected:
	void Release(obs_source_t *source)
	{
		// Taken off the list before the reference is given up, so `created` never holds a
		// destroyed source.
		created.erase(std::remove(created.begin(), created.end(), source), created.end());
		ASSERT_TRUE(ReleaseAndAwaitDestroyed({source}));
		// What the source handed to the background: its leave, a join.
		ASSERT_TRUE(NerlaFinishBackground(std::chrono::seconds(20)));
	}
	void JoinWithPattern()
	{
		room->addParticipant("p", "P");
		room->publishTrack("p", TrackKind::KIND_VIDEO, "cam");
		room->startTestPattern("p", "cam", 64, 36, 60);
	}
};

TEST_F(LifecycleTest, FreshSourceIsDisconnected)
{
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	EXPECT_EQ(instance->status_text, "Nerla.Playout.Disconnected");
	EXPECT_EQ(instance->status_kind, 2);

	// `answered` is asserted first, because `connected` means nothing if the call got no reply.
	const ConnectedAnswer fresh = AskConnected(source);
	ASSERT_TRUE(fresh.answered);
	EXPECT_FALSE(fresh.connected);
}

TEST_F(LifecycleTest, DestroyingAConnectedSourceLeavesTheRoomOnce)
{
	MakeRoom({});
	JoinWithPattern();
	obs_source_t *source = NewSource();
	ConnectNow(source);
	ASSERT_EQ(room->joinedClients(), 1);
	// Frames must be flowing before the removal, so that a working stream is what gets torn down.
	ASSERT_TRUE(WaitUntil([&] { return Outputs().video_calls.load() > 2; }));

	Release(source);
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u);
	ASSERT_EQ(room->clientDisconnects().size(), 1u);
	EXPECT_EQ(room->clientDisconnects()[0], livekit::DisconnectReason::ClientInitiated);
	EXPECT_EQ(static_cast<int>(room->clientDisconnects()[0]), 1);
	EXPECT_EQ(room->joinedClients(), 0);
	EXPECT_EQ(room->clientsDestroyed(), 1);
}

TEST_F(LifecycleTest, DestroyingANeverConnectedSourceLogsNothing)
{
	obs_source_t *source = NewSource();
	Release(source);
	EXPECT_EQ(host->CountContaining("nerla-livekit: "), 0u);
}

TEST_F(LifecycleTest, DestroyDuringABlockingJoinLeavesTheLateRoomAndStopsFrames)
{
	MakeRoom({});
	DelayRoom(std::chrono::milliseconds(400), std::chrono::milliseconds(0));
	JoinWithPattern();

	obs_source_t *source = NewSource();
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	obs_data_set_string(settings, "meeting_link", Link().c_str());
	obs_data_set_string(settings, "participant_name", "Producer");
	ASSERT_TRUE(Click(source, "connect"));
	// Waits for the join to begin, not to finish, so the removal falls inside the 400 ms delay.
	ASSERT_TRUE(WaitUntil([&] { return room->joins().size() == 1; }));

	Release(source);
	// The run has ended: it joined, bound the first online row, and its room
	// was then detached and left like any other.
	EXPECT_EQ(host->Count("nerla-livekit: joined room 'Studio'"), 1u);
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u);
	EXPECT_EQ(room->clientDisconnects().size(), 1u);
	EXPECT_EQ(room->joinedClients(), 0);
	EXPECT_EQ(room->clientsDestroyed(), 1);
	EXPECT_FALSE(room->hasVideoCallback("p", "cam"));

	// Sampled after Release has returned: a callback still attached would raise the count during
	// the 150 ms sleep.
	const uint64_t frames = Outputs().video_calls.load();
	std::this_thread::sleep_for(std::chrono::milliseconds(150));
	EXPECT_EQ(Outputs().video_calls.load(), frames);
}

TEST_F(LifecycleTest, DestroyDuringADisconnectLetsTheWorkerFinish)
{
	MakeRoom({});
	JoinWithPattern();
	obs_source_t *source = NewSource();
	ConnectNow(source);
	ASSERT_TRUE(Click(source, "disconnect"));
	// No wait after the click, so the removal can overlap the leave already under way; the counts
	// of one show that the room is not left twice.
	Release(source);
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u);
	EXPECT_EQ(room->clientDisconnects().size(), 1u);
	EXPECT_EQ(room->clientsDestroyed(), 1);
}

// Removing a source while its access request hangs or trickles aborts the
// transfer instead of waiting out its ten seconds.
struct StalledRequest {
	const char *what;
	nerla_dev::Behaviour behaviour;
	bool refresh; // the refresh's request, while joined; else the connect's
};

class StalledRequestTest : public LifecycleTest, public ::testing::WithParamInterface<StalledRequest> {};

TEST_P(StalledRequestTest, DestroyAbortsTheRequestAndSaysNothingOfIt)
{
	const StalledRequest &c = GetParam();
	MakeRoom({{"p", "P", true}});
	JoinWithPattern();
	// A copy of the served meeting under another code. The original stays in the list, so the
	// refresh case can still join normally.
	nerla_dev::Meeting stalled = meetings.back();
	stalled.code = "stalled";
	stalled.behaviour = c.behaviour;
	meetings.push_back(stalled);
	service->Stop();
	service = std::make_unique<nerla_dev::DevService>(meetings);
	ASSERT_GT(service->Start(0), 0);

	obs_source_t *source = NewSource();
	if (c.refresh)
		ConnectNow(source);
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	// Set after ConnectNow, so in the refresh case only the second request goes to the stalled
	// meeting.
	obs_data_set_string(settings, "meeting_link", Link("stalled").c_str());
	obs_data_set_string(settings, "participant_name", "Producer");
	ASSERT_TRUE(Click(source, c.refresh ? "refresh" : "connect"));
	// A refresh is the second request, after the connect's own; a connect is the first. Once it
	// has arrived, the removal is sure to meet a transfer in progress.
	ASSERT_TRUE(WaitUntil([&] { return service->Requests().size() == (c.refresh ? 2u : 1u); }));

	const auto start = std::chrono::steady_clock::now();
	// The time measured includes the background wait, so a request that outlived its source would
	// show here too.
	Release(source);
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("%s: the source was removed in %.3f s\n", c.what, seconds);
	// Well inside the transfer's ten-second time-out: the request was aborted.
	EXPECT_LT(seconds, 5.0) << c.what;
	EXPECT_EQ(host->CountContaining("refresh failed"), 0u) << c.what;
	EXPECT_EQ(host->CountContaining(" source(s) after refresh"), 0u) << c.what;
	// Only the refresh case ever joined, so only it has a room to leave and a client to destroy.
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), c.refresh ? 1u : 0u) << c.what;
	EXPECT_EQ(room->clientsDestroyed(), c.refresh ? 1 : 0) << c.what;
	if (!c.refresh)
		EXPECT_EQ(host->CountContaining("nerla-livekit: "), 0u) << c.what; // no failure sentence either
}

// Both ways of stalling are run twice, before a join and while joined.
INSTANTIATE_TEST_SUITE_P(
	Stalls, StalledRequestTest,
	::testing::Values(StalledRequest{"connect, never answered", nerla_dev::Behaviour::NeverAnswer, false},
			  StalledRequest{"connect, trickled", nerla_dev::Behaviour::Trickle, false},
			  StalledRequest{"refresh, never answered", nerla_dev::Behaviour::NeverAnswer, true},
			  StalledRequest{"refresh, trickled", nerla_dev::Behaviour::Trickle, true}),
	NameByWhat());
