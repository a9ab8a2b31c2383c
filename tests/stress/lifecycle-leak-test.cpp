// One source's whole life, for the leak checkers (valgrind memcheck in the
// normal build, LeakSanitizer in the AddressSanitizer build): created,
// connected through the panel, bound, fed with video and audio, refreshed,
// disconnected, connected again, destroyed while frames flow. The checks
// here only make sure that each stage happened; the leak verdict is the
// checker's at exit.

#include "nerla-background.h"
#include "workers.h"

namespace {

class LifecycleLeakTest : public InstanceTest {
protected:
	// Generous: under valgrind everything is some twenty times slower.
	static constexpr std::chrono::seconds kWait{60};
};

TEST_F(LifecycleLeakTest, CreateConnectBindFramesRefreshDisconnectReconnectDestroy)
{
	MakeRoom({{"host", "Host", true}});
	room->addParticipant("host", "Host");
	room->publishTrack("host", TrackKind::KIND_VIDEO, "cam");
	room->publishTrack("host", TrackKind::KIND_AUDIO, "mic");
	room->startTestPattern("host", "cam", 64, 36, 30);
	room->startTone("host", "mic", 440.0, 2);

	obs_source_t *source = NewSource();
	{
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		obs_data_set_string(settings, "meeting_link", Link().c_str());
		obs_data_set_string(settings, "participant_name", "Producer");
	}
	nerla_livekit *instance = InstanceOf(source);

	for (int connection = 0; connection < 2; connection++) {
		SCOPED_TRACE("connection " + std::to_string(connection));
		ASSERT_TRUE(Click(source, "connect"));
		ASSERT_TRUE(WaitUntil([&] { return instance->connected.load() && Idle(source); }, kWait));
		if (connection == 1) {
			// The choice is stored since the first join; Update binds it.
			OBSDataAutoRelease settings = obs_source_get_settings(source);
			NerlaUpdate(instance, settings);
		}
		const uint64_t video = Outputs().video_calls.load(), audio = Outputs().audio_calls.load();
		ASSERT_TRUE(WaitUntil(
			[&] {
				return Outputs().video_calls.load() > video + 3 &&
				       Outputs().audio_calls.load() > audio + 3;
			},
			kWait));

		ASSERT_TRUE(Click(source, "refresh"));
		ASSERT_TRUE(WaitUntil([&] { return Idle(source); }, kWait));
		if (connection == 0) {
			ASSERT_TRUE(Click(source, "disconnect"));
			ASSERT_TRUE(WaitUntil([&] { return !instance->connected.load() && Idle(source); }, kWait));
		}
	}
	EXPECT_EQ(host->Count("nerla-livekit: bound 'host' (video 'cam', audio 'mic')"), 2u);
	EXPECT_EQ(host->Count("nerla-livekit: 1 source(s) after refresh"), 2u);

	// Destroyed while connected, bound and fed.
	created.clear();
	ASSERT_TRUE(ReleaseAndAwaitDestroyed({source}));
	ASSERT_TRUE(NerlaFinishBackground(kWait)); // the leave
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 2u);
	EXPECT_EQ(room->joinedClients(), 0);
	EXPECT_EQ(room->clientsDestroyed(), 2);
}

} // namespace
