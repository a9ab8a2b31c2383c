// The local server's registry and its observation functions.
#include "test_support.h"

#include <gtest/gtest.h>

using namespace livekit;
using namespace livekit_test;
namespace lkt = livekit::testing;

namespace {

class ServerTest : public ::testing::Test {
protected:
	// Rooms are registered for the whole process, so each test clears them before and after
	// itself.
	void SetUp() override { lkt::resetServer(); }
	void TearDown() override { lkt::resetServer(); }
};

TEST_F(ServerTest, RoomsAreFoundByTheirExactUrlUntilReplacedOrDropped)
{
	auto first = lkt::registerRoom(roomConfig("wss://one.test"));
	auto second = lkt::registerRoom(roomConfig("wss://two.test"));
	// Compares pointers: the registry hands out the very object that registerRoom() returned.
	EXPECT_EQ(lkt::findRoom("wss://one.test"), first);
	// Neither a trailing slash nor the case of the scheme is normalised.
	EXPECT_FALSE(lkt::findRoom("wss://one.test/"));
	EXPECT_FALSE(lkt::findRoom("WSS://one.test"));

	auto replacement = lkt::registerRoom(roomConfig("wss://one.test", "other"));
	EXPECT_EQ(lkt::findRoom("wss://one.test"), replacement);
	Room room;
	// "token" is what the first room admits. Its refusal shows that the join went to the
	// replacement.
	EXPECT_FALSE(room.connect("wss://one.test", "token", RoomOptions{}));
	EXPECT_TRUE(room.connect("wss://one.test", "other", RoomOptions{}));
	// Refused attempts are recorded as well, so an empty list means that the replaced room was not
	// even asked.
	EXPECT_TRUE(first->joins().empty());

	lkt::unregisterRoom("wss://two.test");
	EXPECT_FALSE(lkt::findRoom("wss://two.test"));
	// Dropping a URL that was never registered is allowed and does nothing.
	lkt::unregisterRoom("wss://never.test");
	lkt::resetServer();
	EXPECT_FALSE(lkt::findRoom("wss://one.test"));
	// A room still joined to a dropped server room can still be destroyed.
}

TEST_F(ServerTest, JoinsAreRecordedWithTheirTokenAndOptions)
{
	auto server = lkt::registerRoom(roomConfig("wss://one.test", "good"));
	Room a, b;
	RoomOptions manual;
	manual.auto_subscribe = false;
	// Uses default options, so its record must show automatic subscription although it was
	// refused.
	EXPECT_FALSE(a.connect("wss://one.test", "bad", RoomOptions{}));
	EXPECT_TRUE(b.connect("wss://one.test", "good", manual));
	auto joins = server->joins();
	ASSERT_EQ(joins.size(), 2u);
	EXPECT_EQ(joins[0].token, "bad");
	EXPECT_FALSE(joins[0].admitted);
	EXPECT_TRUE(joins[0].auto_subscribe);
	EXPECT_EQ(joins[1].url, "wss://one.test");
	EXPECT_TRUE(joins[1].admitted);
	EXPECT_FALSE(joins[1].auto_subscribe);
	// Two attempts were recorded but one was admitted; only that one counts as a client.
	EXPECT_EQ(server->joinedClients(), 1);
}

TEST_F(ServerTest, CallbacksAreObservedPerTrackAndKindUntilClearedOrTheRoomIsGone)
{
	auto server = lkt::registerRoom(roomConfig("wss://one.test"));
	server->addParticipant("alice", "Alice");
	// The returned sid is what the callback setters take; the name serves only for the queries
	// below.
	const std::string camera = server->publishTrack("alice", TrackKind::KIND_VIDEO, "camera");
	const std::string mic = server->publishTrack("alice", TrackKind::KIND_AUDIO, "mic");
	// On the heap, so that the test can destroy the client while the server room lives on.
	auto room = std::make_unique<Room>();
	ASSERT_TRUE(room->connect("wss://one.test", "token", RoomOptions{}));
	room->setOnVideoFrameCallback(
		"alice", camera, [](const VideoFrame &, std::int64_t) {}, VideoStream::Options{});
	room->setOnAudioFrameCallback(
		"alice", mic, [](const AudioFrame &) {}, AudioStream::Options{});
	// Observed by sid or by name.
	EXPECT_TRUE(server->hasVideoCallback("alice", "camera"));
	EXPECT_TRUE(server->hasVideoCallback("alice", camera));
	// The kinds are kept apart: "mic" has a callback, but not a video one.
	EXPECT_FALSE(server->hasVideoCallback("alice", "mic"));
	EXPECT_TRUE(server->hasAudioCallback("alice", mic));
	EXPECT_FALSE(server->hasAudioCallback("bob", "mic"));
	// Still installed, and so still visible, after the client leaves.
	room->disconnect(DisconnectReason::ClientInitiated);
	EXPECT_TRUE(server->hasVideoCallback("alice", "camera"));
	room->clearOnVideoFrameCallback("alice", camera);
	EXPECT_FALSE(server->hasVideoCallback("alice", "camera"));
	// The audio callback was never cleared, so only the client's destruction can remove it.
	room.reset();
	EXPECT_FALSE(server->hasAudioCallback("alice", "mic"));
}

// As on a real server: browser guests publish every track unnamed.
TEST_F(ServerTest, TracksAreTheirSidsWhateverTheirNames)
{
	auto server = lkt::registerRoom(roomConfig("wss://one.test"));
	// A participant who is not in the room cannot publish; the answer is an empty sid.
	EXPECT_EQ(server->publishTrack("ghost", TrackKind::KIND_VIDEO, "camera"), "");
	server->addParticipant("alice", "Alice");
	const std::string camera =
		server->publishTrack("alice", TrackKind::KIND_VIDEO, "", livekit::TrackSource::SOURCE_CAMERA);
	const std::string screen =
		server->publishTrack("alice", TrackKind::KIND_VIDEO, "", livekit::TrackSource::SOURCE_SCREENSHARE);
	const std::string mic = server->publishTrack("alice", TrackKind::KIND_AUDIO, "");
	EXPECT_FALSE(camera.empty());
	EXPECT_NE(camera, screen);
	// Compared as text. The order matters because the publications are checked by index below.
	EXPECT_LT(camera, mic); // sids sort in publication order

	Room room;
	ASSERT_TRUE(room.connect("wss://one.test", "token", RoomOptions{}));
	auto alice = room.remoteParticipant("alice").lock();
	ASSERT_TRUE(alice);
	auto publications = alice->trackPublications();
	ASSERT_EQ(publications.size(), 3u);
	EXPECT_EQ(publications[0].second->source(), livekit::TrackSource::SOURCE_CAMERA);
	EXPECT_EQ(publications[1].second->source(), livekit::TrackSource::SOURCE_SCREENSHARE);
	// The mic was published without a source, which reads back as unknown.
	EXPECT_EQ(publications[2].second->source(), livekit::TrackSource::SOURCE_UNKNOWN);

	// Frames go to the stream of their sid only.
	std::atomic<int> camera_frames{0}, screen_frames{0};
	room.setOnVideoFrameCallback(
		"alice", camera, [&](const VideoFrame &, std::int64_t) { camera_frames++; }, VideoStream::Options{});
	room.setOnVideoFrameCallback(
		"alice", screen, [&](const VideoFrame &, std::int64_t) { screen_frames++; }, VideoStream::Options{});
	// The buffer has 2 x 2 pixels of 4 bytes, 16 in all.
	server->pushVideoFrame("alice", screen, VideoFrame(2, 2, VideoBufferType::RGBA, std::vector<std::uint8_t>(16)),
			       1);
	ASSERT_TRUE(livekit_test::eventually([&] { return screen_frames.load() == 1; }));
	// Checked after the screen's frame has arrived, so the push has already been routed.
	EXPECT_EQ(camera_frames.load(), 0);

	// A rename keeps the sid; the client's record follows.
	server->renameTrack("alice", screen, "slides");
	// The client learns of the rename a little later, hence the wait. The participant object
	// obtained before the rename shows the new name.
	EXPECT_TRUE(livekit_test::eventually([&] { return alice->trackPublication(screen)->name() == "slides"; }));
	// A second track of that name is another track; the name means the first.
	EXPECT_NE(server->publishTrack("alice", TrackKind::KIND_VIDEO, "slides"), screen);
	// Two tracks are now called "slides", but only the first has a callback, so this holds only if
	// the name finds the first.
	EXPECT_TRUE(server->hasVideoCallback("alice", "slides"));
}

} // namespace

// Without automatic subscription nothing flows until the client asks for a
// track; a disabled track stays subscribed and sends nothing.
TEST_F(ServerTest, FramesFlowOnlyForSubscribedAndEnabledTracks)
{
	auto server = lkt::registerRoom(roomConfig("wss://one.test"));
	server->addParticipant("alice", "Alice");
	const std::string camera = server->publishTrack("alice", TrackKind::KIND_VIDEO, "");
	Room room;
	Recorder recorder;
	RoomOptions manual;
	manual.auto_subscribe = false;
	// The delegate is set before the join, so no event of the join is missed.
	ASSERT_TRUE(connectWith(room, recorder, "wss://one.test", "token", manual));
	std::atomic<int> frames{0};
	room.setOnVideoFrameCallback(
		"alice", camera, [&](const VideoFrame &, std::int64_t) { frames++; }, VideoStream::Options{});
	auto push = [&] {
		server->pushVideoFrame("alice", camera,
				       VideoFrame(2, 2, VideoBufferType::RGBA, std::vector<std::uint8_t>(16)), 1);
	};
	auto publication = room.remoteParticipant("alice").lock()->trackPublication(camera);
	ASSERT_TRUE(publication);
	// Nobody is subscribed yet. That this frame went nowhere is proved further down, by the
	// delivery count.
	push();
	EXPECT_FALSE(publication->subscribed());

	publication->setSubscribed(true);
	// The track has no name, so the line has two slashes in a row before the sid. has() compares
	// whole lines.
	EXPECT_TRUE(eventually([&] { return recorder.has("subscribed alice//" + camera); }));
	push();
	ASSERT_TRUE(eventually([&] { return frames.load() == 1; }));
	EXPECT_EQ(server->videoFramesDelivered(), 1u); // the first push reached nobody

	publication->setEnabled(false);
	// Read without waiting: the server knows of the request as soon as setEnabled() returns.
	EXPECT_TRUE(server->trackDisabled("alice", camera));
	push();
	publication->setEnabled(true);
	push();
	// Of the pushes so far, the first came before the subscription and the third while disabled,
	// so two of four arrive.
	ASSERT_TRUE(eventually([&] { return frames.load() == 2; }));
	EXPECT_EQ(server->videoFramesDelivered(), 2u); // the disabled one was not sent

	publication->setVideoQuality(VideoQuality::High);
	// The server reports the quality as a number; High reads as 2.
	EXPECT_EQ(server->videoQualityAsked("alice", camera), 2);
	publication->setSubscribed(false);
	// Unlike the subscribed line, this one carries no sid, and the empty name leaves it ending in
	// the slash.
	EXPECT_TRUE(eventually([&] { return recorder.has("unsubscribed alice/"); }));
	push();
	EXPECT_FALSE(publication->subscribed());
	// The recorder was declared after the room and is destroyed first, so the room must let go of
	// it here. The disconnect below is therefore not recorded.
	room.setDelegate(nullptr);
	room.disconnect(DisconnectReason::ClientInitiated);
	// Requests of a room that has left do nothing.
	publication->setSubscribed(true);
	EXPECT_FALSE(publication->subscribed());
	// Unchanged, so the push made after unsubscribing was not sent either.
	EXPECT_EQ(server->videoFramesDelivered(), 2u);
}
