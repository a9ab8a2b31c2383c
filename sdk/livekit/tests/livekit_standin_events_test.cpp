// Delegate events: threads, order, the join, setDelegate and ~Room.
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace livekit;
using namespace standin_test;
namespace lkt = livekit::testing;

namespace {

class EventsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		lkt::resetServer();
		server = lkt::registerRoom(roomConfig(url));
	}
	void TearDown() override { lkt::resetServer(); }

	const std::string url = "wss://events.test";
	std::shared_ptr<lkt::ServerRoom> server;
};

TEST_F(EventsTest, ServerChangesArriveInOrderOnOneThreadOfTheRoom)
{
	Recorder recorder;
	Room room;
	room.setDelegate(&recorder);
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));

	server->addParticipant("alice", "Alice");
	std::string sid = server->publishTrack("alice", TrackKind::KIND_VIDEO, "camera");
	server->setTrackMuted("alice", "camera", true);
	server->setTrackMuted("alice", "camera", false);
	server->renameParticipant("alice", "Alice B");
	server->setMetadata("m1");
	server->raiseReconnecting();
	server->raiseReconnected();
	server->unpublishTrack("alice", "camera");
	server->removeParticipant("alice");
	server->endRoom(DisconnectReason::RoomDeleted);

	const std::vector<std::string> expected = {
		"connected alice",
		"published alice/camera",
		"subscribed alice/camera/" + sid,
		"muted alice/camera",
		"unmuted alice/camera",
		"renamed alice Alice -> Alice B",
		"metadata  -> m1",
		"reconnecting",
		"reconnected",
		"unsubscribed alice/camera",
		"unpublished alice/camera",
		"disconnected alice",
		"room disconnected 5",
	};
	ASSERT_TRUE(recorder.waitForCount(expected.size()));
	EXPECT_EQ(recorder.lines(), expected);
	auto threads = recorder.threads();
	EXPECT_EQ(threads.size(), 1u);
	EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

} // namespace
