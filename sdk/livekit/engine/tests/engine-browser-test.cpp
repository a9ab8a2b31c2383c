// A browser guest (tests/livekit/browser.py: Chromium on LiveKit's
// JavaScript SDK) as the engine backend sees it: unnamed publications told
// apart by their sids, and the camera turned off and on as a mute.
#include "stack.h"
#include "test_support.h"

#include <livekit/engine_testing.h>
#include <livekit/livekit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace std::chrono_literals;

namespace {

struct Quiet : livekit::RoomDelegate {};

class BrowserGuest : public ::testing::Test {
protected:
	void SetUp() override
	{
		UnsetProxies();
		if (livekit::engine_testing::panicked())
			GTEST_SKIP() << "the engine panicked earlier in this process; run this case alone (ctest does)";
		ASSERT_TRUE(livekit::initialize(livekit::LogLevel::Info)) << livekit_test::capturedLog().text();
		std::string error;
		ASSERT_TRUE(stack.start({{{"identity", "guest"}, {"room", "studio"}, {"browser", true}}},
					{"viewer@studio"}, &error))
			<< error;
	}
	void TearDown() override
	{
		stack.stop();
		livekit::shutdown();
	}
	Stack stack;
};

// The guest's publication of that kind, or none.
std::shared_ptr<livekit::RemoteTrackPublication> publication(livekit::Room &room, livekit::TrackKind kind)
{
	auto guest = room.remoteParticipant("guest").lock();
	if (!guest)
		return nullptr;
	for (const auto &entry : guest->trackPublications())
		if (entry.second->kind() == kind)
			return entry.second;
	return nullptr;
}

} // namespace

TEST_F(BrowserGuest, UnnamedPublicationsAndTheCameraMute)
{
	Quiet quiet;
	livekit::Room room;
	livekit::RoomOptions options;
	options.auto_subscribe = false;
	ASSERT_TRUE(livekit_test::connectWith(room, quiet, stack.url, stack.token("viewer"), options))
		<< livekit_test::capturedLog().text();
	ASSERT_TRUE(livekit_test::waitFor(
		[&] {
			return publication(room, livekit::TrackKind::KIND_VIDEO) &&
			       publication(room, livekit::TrackKind::KIND_AUDIO);
		},
		20s));
	auto camera = publication(room, livekit::TrackKind::KIND_VIDEO);
	auto microphone = publication(room, livekit::TrackKind::KIND_AUDIO);
	EXPECT_EQ(camera->name(), "");
	EXPECT_EQ(microphone->name(), "");
	EXPECT_FALSE(camera->sid().empty());
	EXPECT_NE(camera->sid(), microphone->sid());
	EXPECT_FALSE(camera->muted());

	nlohmann::json tracks;
	std::string error;
	ASSERT_TRUE(stack.command("guest", "camera-off", &tracks, &error)) << error;
	EXPECT_TRUE(livekit_test::waitFor([&] { return camera->muted(); }, 10s));
	EXPECT_FALSE(microphone->muted());
	ASSERT_TRUE(stack.command("guest", "camera-on", &tracks, &error)) << error;
	EXPECT_TRUE(livekit_test::waitFor([&] { return !camera->muted(); }, 10s));
	// The same publication all along: a mute is no new track.
	EXPECT_EQ(publication(room, livekit::TrackKind::KIND_VIDEO)->sid(), camera->sid());

	EXPECT_FALSE(stack.command("guest", "dance", &tracks, &error));
	EXPECT_NE(error.find("unknown"), std::string::npos) << error;
	room.setDelegate(nullptr);
}
