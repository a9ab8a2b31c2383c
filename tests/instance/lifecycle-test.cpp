// Creating and destroying sources, with rooms joined, joining and leaving.

#include "workers.h"

#include <thread>

class LifecycleTest : public InstanceTest {
protected:
	void Release(obs_source_t *source)
	{
		created.erase(std::remove(created.begin(), created.end(), source), created.end());
		obs_source_release(source);
		WaitForDestroyQueue();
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

	calldata_t cd;
	calldata_init(&cd);
	calldata_set_bool(&cd, "connected", true);
	ASSERT_TRUE(proc_handler_call(obs_source_get_proc_handler(source), "connected", &cd));
	EXPECT_FALSE(calldata_bool(&cd, "connected"));
	calldata_free(&cd);
}

TEST_F(LifecycleTest, DestroyingAConnectedSourceLeavesTheRoomOnce)
{
	MakeRoom({});
	JoinWithPattern();
	obs_source_t *source = NewSource();
	ConnectNow(source);
	ASSERT_EQ(room->joinedClients(), 1);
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

TEST_F(LifecycleTest, DestroyDuringABlockingJoinWaitsLeavesTheLateRoomAndStopsFrames)
{
	MakeRoom({});
	livekit::testing::RoomConfig config = room->config();
	config.join_delay = std::chrono::milliseconds(400);
	room = livekit::testing::registerRoom(config);
	JoinWithPattern();

	obs_source_t *source = NewSource();
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	obs_data_set_string(settings, "meeting_link", Link().c_str());
	obs_data_set_string(settings, "participant_name", "Producer");
	ASSERT_TRUE(Click(source, "connect"));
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

	const uint64_t frames = Outputs().video_calls.load();
	std::this_thread::sleep_for(std::chrono::milliseconds(150));
	EXPECT_EQ(Outputs().video_calls.load(), frames);
}

TEST_F(LifecycleTest, DestroyDuringADisconnectWaitsForTheWorker)
{
	MakeRoom({});
	JoinWithPattern();
	obs_source_t *source = NewSource();
	ConnectNow(source);
	ASSERT_TRUE(Click(source, "disconnect"));
	Release(source);
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u);
	EXPECT_EQ(room->clientDisconnects().size(), 1u);
	EXPECT_EQ(room->clientsDestroyed(), 1);
}

TEST_F(LifecycleTest, DestroyDuringARefreshWaitsForTheWorker)
{
	MakeRoom({{"p", "P", true}});
	JoinWithPattern();
	// The refresh asks a meeting that answers slowly.
	nerla_dev::Meeting slow = meetings.back();
	slow.code = "slow";
	slow.behaviour = nerla_dev::Behaviour::Slow;
	slow.delay_ms = 300;
	meetings.push_back(slow);
	service->Stop();
	service = std::make_unique<nerla_dev::DevService>(meetings);
	ASSERT_GT(service->Start(0), 0);

	obs_source_t *source = NewSource();
	ConnectNow(source);
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	obs_data_set_string(settings, "meeting_link", Link("slow").c_str());
	obs_data_set_string(settings, "participant_name", "Producer");
	ASSERT_TRUE(Click(source, "refresh"));
	Release(source);
	EXPECT_EQ(host->Count("nerla-livekit: 0 source(s) after refresh"), 1u);
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u);
	EXPECT_EQ(room->clientsDestroyed(), 1);
}
