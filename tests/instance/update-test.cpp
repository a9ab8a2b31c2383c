// A saved choice bound at Connect, and a settings update that rebinds, with
// video running: libobs applies a video source's settings on its video
// thread.
// Not run under ThreadSanitizer: libobs, uninstrumented, orders that
// hand-over with atomics the sanitizer cannot see.

#include "workers.h"

class SavedChoiceTest : public WorkersTest {
protected:
	void SetUp() override
	{
		host_options.video = true; // obs_source_update applies settings on the video thread
		WorkersTest::SetUp();
	}
};

TEST_F(SavedChoiceTest, ASavedChoiceIsBoundAtConnectAndAnUpdateRebinds)
{
	MakePopulatedRoom(Offered());
	// Settings are given at creation: with video running, libobs reads a
	// source's settings on its video thread.
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "meeting_link", Link("abc").c_str());
	obs_data_set_string(settings, "participant_name", "Producer");
	obs_data_set_string(settings, "source_identity", "cam2");
	obs_source_t *source = NewSource("saved", settings);
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(JoinedAndSettled(source));
	EXPECT_EQ(host->CountContaining("nerla-livekit: showing"), 0u);
	EXPECT_EQ(host->Count("nerla-livekit: bound 'cam2' (video 'cam', audio '')"), 1u);
	EXPECT_TRUE(room->hasVideoCallback("cam2", "cam"));
	EXPECT_EQ(Setting(source, "source_identity"), "cam2");

	OBSDataAutoRelease change = obs_data_create();
	obs_data_set_string(change, "source_identity", "host");
	obs_source_update(source, change);
	EXPECT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: bound 'host' (video 'cam', audio 'mic')"; }));
	EXPECT_TRUE(room->hasVideoCallback("host", "cam"));
	EXPECT_FALSE(room->hasVideoCallback("cam2", "cam"));
}

// A choice made while not connected (a scene tool or a script setting the
// source's settings) is in the panel's list at once, and shown at Connect.
TEST_F(SavedChoiceTest, AChoiceSetWhileDisconnectedIsListedAndBoundAtConnect)
{
	MakePopulatedRoom(Offered());
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "meeting_link", Link("abc").c_str());
	obs_data_set_string(settings, "participant_name", "Producer");
	obs_source_t *source = NewSource("later", settings);

	const std::pair<std::string, std::string> row = {"cam2 Nerla.Playout.Offline", "cam2"};
	const auto listed = [&] {
		const std::vector<std::pair<std::string, std::string>> items = Read(source).items;
		return std::find(items.begin(), items.end(), row) != items.end();
	};
	EXPECT_FALSE(listed());
	OBSDataAutoRelease change = obs_data_create();
	obs_data_set_string(change, "source_identity", "cam2");
	obs_source_update(source, change);
	ASSERT_TRUE(WaitUntil(listed));
	EXPECT_EQ(Read(source).items.front(), std::make_pair(std::string(), std::string()));

	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(JoinedAndSettled(source));
	EXPECT_EQ(host->Count("nerla-livekit: bound 'cam2' (video 'cam', audio '')"), 1u);
	EXPECT_EQ(host->CountContaining("nerla-livekit: showing"), 0u);
	EXPECT_EQ(Setting(source, "source_identity"), "cam2");
}
