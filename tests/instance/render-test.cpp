// OBS keeps rendering while a source joins a room: a settings change, which
// libobs applies on its graphics thread, and the properties panel must not
// wait for the join.

#include "workers.h"

#include <algorithm>
#include <thread>

class RenderTest : public WorkersTest {
protected:
	void SetUp() override
	{
		host_options.video = true;
		WorkersTest::SetUp();
	}
	bool Joining(obs_source_t *source)
	{
		nerla_livekit *instance = InstanceOf(source);
		std::lock_guard<std::mutex> lock(instance->mutex);
		return instance->connecting;
	}
};

TEST_F(RenderTest, ASettingsChangeAndThePanelDuringAJoinNeitherWaitNorStallRendering)
{
	MakePopulatedRoom(Offered(), std::chrono::milliseconds(3000), std::chrono::milliseconds(0));
	// With video running, libobs reads a source's settings on its graphics
	// thread: they are given at creation.
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "meeting_link", Link("abc").c_str());
	obs_data_set_string(settings, "participant_name", "Producer");
	obs_source_t *source = NewSource("joining", settings);
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(WaitUntil([&] { return room->joins().size() == 1; }));

	std::atomic<bool> stop{false};
	uint64_t longest = 0;
	std::thread sampler([&] {
		uint64_t last = obs_get_video_frame_time();
		while (!stop.load()) {
			const uint64_t now = obs_get_video_frame_time();
			if (now != last) {
				longest = std::max(longest, now - last);
				last = now;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});

	// As typing into the open dialog does: the update runs on the graphics
	// thread with the next frame.
	OBSDataAutoRelease typed = obs_data_create();
	obs_data_set_string(typed, "participant_name", "Producer 2");
	obs_source_update(source, typed);
	obs_properties_t *props = obs_source_properties(source);
	const bool panel_during_join = Joining(source);
	obs_properties_destroy(props);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	const bool rendered_during_join = Joining(source);
	stop = true;
	sampler.join();

	std::printf("longest gap between rendered frames during the join: %.1f ms\n", longest / 1000000.0);
	EXPECT_TRUE(panel_during_join) << "the panel waited for the join";
	EXPECT_LT(longest, 2 * obs_get_frame_interval_ns());
	ASSERT_TRUE(rendered_during_join) << "the join ended before the frames were measured";
	ASSERT_TRUE(JoinedAndSettled(source));
}
