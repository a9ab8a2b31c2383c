// Guests as real meetings publish them: unnamed and same-named tracks, camera
// and microphone turned off and on, the screen share as the picture, and a
// guest who vanishes. Real libobs, the stand-in room, the module's binding.

#include "fixture.h"
#include "nerla-source.h"

#include <util/platform.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>

using livekit::ConnectionQuality;
using livekit::TrackKind;
using livekit::TrackSource;

namespace {

struct Published {
	std::string camera, screen, mic, screen_audio;
};

class GuestTest : public InstanceTest {
protected:
	// Every case plays in the default room, its guests published per case.
	void SetUp() override
	{
		InstanceTest::SetUp();
		if (!HasFatalFailure())
			MakeRoom({});
	}

	// A guest who publishes like a browser: no names unless given.
	Published PublishGuest(const std::string &identity, const std::string &camera_name = "",
			       const std::string &screen_name = "", bool screen = true, bool screen_audio = false)
	{
		room->addParticipant(identity, identity);
		Published p;
		p.camera = room->publishTrack(identity, TrackKind::KIND_VIDEO, camera_name, TrackSource::SOURCE_CAMERA);
		p.mic = room->publishTrack(identity, TrackKind::KIND_AUDIO, "", TrackSource::SOURCE_MICROPHONE);
		if (screen)
			p.screen = room->publishTrack(identity, TrackKind::KIND_VIDEO, screen_name,
						      TrackSource::SOURCE_SCREENSHARE);
		if (screen_audio)
			p.screen_audio = room->publishTrack(identity, TrackKind::KIND_AUDIO, "",
							    TrackSource::SOURCE_SCREENSHARE_AUDIO);
		return p;
	}

	// A source showing the picture, connected.
	obs_source_t *ConnectedSource(const char *picture)
	{
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "video_source", picture);
		obs_source_t *source = NewSource("guest", settings);
		ConnectNow(source);
		return source;
	}

	static void Choose(obs_source_t *source, const char *identity, const char *picture)
	{
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "source_identity", identity);
		obs_data_set_string(settings, "video_source", picture);
		NerlaUpdate(InstanceOf(source), settings);
		EXPECT_TRUE(ChoiceApplied(source));
	}

	static std::pair<std::string, std::string> Bound(obs_source_t *source)
	{
		nerla_livekit *instance = InstanceOf(source);
		std::lock_guard<std::mutex> lock(instance->mutex);
		return {instance->bound_video_track, instance->bound_audio_track};
	}

	// A frame whose width tells the tracks apart.
	void Push(const std::string &identity, const std::string &sid, int width)
	{
		room->pushVideoFrame(
			identity, sid,
			livekit::VideoFrame(width, 2, livekit::VideoBufferType::RGBA,
					    std::vector<uint8_t>(static_cast<size_t>(width) * 2 * 4, 0x80)),
			0);
	}

	// Pushes one frame of the guest's camera; true once it is shown.
	bool FirstFrameShown(obs_source_t *source, const std::string &camera)
	{
		Push("guest", camera, 64);
		return WaitUntil([&] { return InstanceOf(source)->video_frames.load() == 1; });
	}

	static uint32_t LastWidth()
	{
		std::lock_guard<std::mutex> lock(Outputs().mutex);
		return Outputs().last_frame.width;
	}

	bool WaitForLog(const std::string &line) const
	{
		return host->WaitForLine([&](const std::string &l) { return l == line; });
	}

	bool WaitForLogEnding(const std::string &end) const
	{
		return host->WaitForLine([&](const std::string &l) {
			return l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
		});
	}
};

// A GuestTest over a table of cases.
template<typename Case>
class GuestCaseTest : public GuestTest, public ::testing::WithParamInterface<Case> {
};

// Holds the thread that logs a line containing `text` until destroyed; the
// module's log lock stays taken meanwhile, so its other lines wait too. One
// at a time; its state outlives it, for a line still in the handler.
class LogHold {
public:
	explicit LogHold(std::string text)
	{
		State &state = Shared();
		{
			std::lock_guard<std::mutex> lock(state.mutex);
			state.text = std::move(text);
			state.held = false;
			state.released = false;
		}
		base_get_log_handler(&state.next, &state.next_param);
		base_set_log_handler(Handle, nullptr);
	}
	~LogHold()
	{
		State &state = Shared();
		base_set_log_handler(state.next, state.next_param);
		{
			std::lock_guard<std::mutex> lock(state.mutex);
			state.released = true;
		}
		state.cv.notify_all();
	}
	bool WaitHeld()
	{
		State &state = Shared();
		std::unique_lock<std::mutex> lock(state.mutex);
		return state.cv.wait_for(lock, std::chrono::seconds(10), [&] { return state.held; });
	}

private:
	struct State {
		std::mutex mutex;
		std::condition_variable cv;
		std::string text;
		bool held = false;
		bool released = false;
		log_handler_t next = nullptr;
		void *next_param = nullptr;
	};
	static State &Shared()
	{
		static State state;
		return state;
	}
	static void Handle(int level, const char *format, va_list args, void *)
	{
		State &state = Shared();
		char line[4096];
		va_list copy;
		va_copy(copy, args);
		vsnprintf(line, sizeof(line), format, copy);
		va_end(copy);
		{
			std::unique_lock<std::mutex> lock(state.mutex);
			if (!state.released && std::string(line).find(state.text) != std::string::npos) {
				state.held = true;
				state.cv.notify_all();
				state.cv.wait(lock, [&] { return state.released; });
			}
		}
		state.next(level, format, args, state.next_param);
	}
};

struct NamesCase {
	const char *what;
	const char *camera_name;
	const char *screen_name;
	const char *bound_line;
};

using NamesTest = GuestCaseTest<NamesCase>;

// The sid is the key: the right track is bound and fed whatever the names.
TEST_P(NamesTest, TheCameraIsBoundAndFedByItsSid)
{
	const NamesCase &c = GetParam();
	const Published p = PublishGuest("guest", c.camera_name, c.screen_name);
	obs_source_t *source = ConnectedSource("camera");
	ASSERT_EQ(host->Count(c.bound_line), 1u) << c.what;
	EXPECT_EQ(Bound(source), std::make_pair(p.camera, p.mic)) << c.what;
	EXPECT_TRUE(room->hasVideoCallback("guest", p.camera));
	EXPECT_FALSE(room->hasVideoCallback("guest", p.screen));

	Push("guest", p.screen, 96);
	Push("guest", p.camera, 64);
	ASSERT_TRUE(WaitUntil([&] { return InstanceOf(source)->video_frames.load() == 1; })) << c.what;
	EXPECT_EQ(LastWidth(), 64u) << c.what;

	Choose(source, "guest", "screen_share");
	EXPECT_EQ(Bound(source), std::make_pair(p.screen, p.mic)) << c.what;
	Push("guest", p.screen, 96);
	ASSERT_TRUE(WaitUntil([&] { return InstanceOf(source)->video_frames.load() == 2; })) << c.what;
	EXPECT_EQ(LastWidth(), 96u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Names, NamesTest,
			 ::testing::Values(NamesCase{"unnamed, as a browser publishes", "", "",
						     "nerla-livekit: bound 'guest' (video '', audio '')"},
					   NamesCase{"camera and screen of one name", "same", "same",
						     "nerla-livekit: bound 'guest' (video 'same', audio '')"}),
			 NameByWhat());

TEST_F(GuestTest, ARenameKeepsTheBinding)
{
	const Published p = PublishGuest("guest", "cam", "", false);
	obs_source_t *source = ConnectedSource("camera");
	ASSERT_EQ(host->CountContaining("nerla-livekit: bound '"), 1u);

	room->renameTrack("guest", p.camera, "renamed");
	// A publication makes the binding look again; events come in order, so
	// once the marker's failed subscription is logged, the look is over.
	room->publishTrack("guest", TrackKind::KIND_AUDIO, "marker");
	room->failSubscription("guest", "marker", "marker");
	ASSERT_TRUE(WaitForLogEnding("' failed: marker"));
	EXPECT_EQ(host->CountContaining("nerla-livekit: bound '"), 1u);
	EXPECT_EQ(Bound(source), std::make_pair(p.camera, p.mic));
	EXPECT_TRUE(FirstFrameShown(source, p.camera));
}

// Camera off, as a browser does it: a mute of the published track.
TEST_F(GuestTest, AMutedCameraBlanksAtOnceShowsNoQueuedFrameAndComesBackOnUnmute)
{
	const Published p = PublishGuest("guest", "", "", false);
	PublishGuest("other", "", "", false);
	obs_source_t *source = ConnectedSource("camera");
	nerla_livekit *instance = InstanceOf(source);
	ASSERT_TRUE(FirstFrameShown(source, p.camera));

	// Another participant's mute changes nothing.
	room->setTrackMuted("other", "", true);
	room->publishTrack("guest", TrackKind::KIND_AUDIO, "marker");
	room->failSubscription("guest", "marker", "marker");
	ASSERT_TRUE(WaitForLogEnding("' failed: marker"));
	EXPECT_EQ(host->CountContaining("turned their"), 0u);

	// Frames queued for the frame thread when the mute comes: the first is
	// too small, and its warning is held in the log until the mute has
	// blanked the picture; the others wait behind it.
	const uint64_t delivered = room->videoFramesDelivered();
	const uint64_t blanks = Outputs().video_blanks.load();
	{
		LogHold hold("video frame of ");
		room->pushVideoFrame(
			"guest", p.camera,
			livekit::VideoFrame(64, 2, livekit::VideoBufferType::RGBA, std::vector<uint8_t>(4)), 0);
		ASSERT_TRUE(hold.WaitHeld());
		for (int i = 0; i < 2; i++)
			Push("guest", p.camera, 64);
		room->setTrackMuted("guest", p.camera, true);
		ASSERT_TRUE(WaitUntil([&] { return Outputs().video_blanks.load() == blanks + 1; }));
	}
	ASSERT_TRUE(WaitForLog("nerla-livekit: 'guest' turned their camera off"));
	ASSERT_TRUE(WaitUntil([&] { return room->videoFramesDelivered() == delivered + 3; }));
	EXPECT_EQ(Outputs().video_blanks.load(), blanks + 1);
	EXPECT_TRUE(Outputs().last_video_blank.load()) << "a queued frame froze the picture again";
	// Whatever still arrives while muted stays out.
	NerlaForwardVideoFrame(instance,
			       livekit::VideoFrame(2, 2, livekit::VideoBufferType::RGBA, std::vector<uint8_t>(16)), 0);
	EXPECT_TRUE(Outputs().last_video_blank.load());

	// Unmuted: frames show again without anything being done.
	room->setTrackMuted("guest", p.camera, false);
	ASSERT_TRUE(WaitForLog("nerla-livekit: 'guest' turned their camera on"));
	const uint64_t shown = instance->video_frames.load();
	Push("guest", p.camera, 64);
	EXPECT_TRUE(WaitUntil([&] { return instance->video_frames.load() == shown + 1; }));
	EXPECT_FALSE(Outputs().last_video_blank.load());
	EXPECT_EQ(host->CountContaining("nerla-livekit: bound '"), 1u); // no rebinding
}

TEST_F(GuestTest, AMutedMicrophoneSendsNothingUntilUnmuted)
{
	const Published p = PublishGuest("guest", "", "", false);
	obs_source_t *source = ConnectedSource("camera");
	nerla_livekit *instance = InstanceOf(source);
	// Muted from the server's side too late for the frames already sent.
	const auto audio = [] {
		return livekit::AudioFrame(std::vector<int16_t>(480), 48000, 1, 480);
	};
	room->pushAudioFrame("guest", p.mic, audio());
	ASSERT_TRUE(WaitUntil([&] { return instance->audio_frames.load() == 1; }));
	{
		// As a frame still queued when the mute arrives.
		std::lock_guard<std::mutex> lock(instance->mutex);
		NerlaGateMuted(instance, false, true);
	}
	const uint64_t calls = Outputs().audio_calls.load();
	NerlaForwardAudioFrame(instance, audio());
	EXPECT_EQ(Outputs().audio_calls.load(), calls);
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		NerlaGateMuted(instance, false, false);
	}
	NerlaForwardAudioFrame(instance, audio());
	EXPECT_EQ(Outputs().audio_calls.load(), calls + 1);

	room->setTrackMuted("guest", p.mic, true);
	ASSERT_TRUE(WaitForLog("nerla-livekit: 'guest' turned their microphone off"));
	NerlaForwardAudioFrame(instance, audio());
	EXPECT_EQ(Outputs().audio_calls.load(), calls + 1);
	room->setTrackMuted("guest", p.mic, false);
	ASSERT_TRUE(WaitForLog("nerla-livekit: 'guest' turned their microphone on"));
}

TEST_F(GuestTest, ACameraMutedAtTheBindingStartsBlank)
{
	const Published p = PublishGuest("guest", "", "", false);
	room->setTrackMuted("guest", p.camera, true);
	obs_source_t *source = ConnectedSource("camera");
	EXPECT_EQ(host->Count("nerla-livekit: 'guest' turned their camera off"), 1u);
	NerlaForwardVideoFrame(InstanceOf(source),
			       livekit::VideoFrame(2, 2, livekit::VideoBufferType::RGBA, std::vector<uint8_t>(16)), 0);
	EXPECT_EQ(InstanceOf(source)->video_frames.load(), 0u);
}

struct PictureCase {
	const char *what;
	const char *picture;
	bool screen;
	bool screen_audio;
	const char *video; // which publication: camera, screen or none
	const char *audio; // mic or screen_audio
};

using PictureTest = GuestCaseTest<PictureCase>;

TEST_P(PictureTest, TheChosenPictureAndItsSound)
{
	const PictureCase &c = GetParam();
	const Published p = PublishGuest("guest", "cam", "screen", c.screen, c.screen_audio);
	obs_source_t *source = ConnectedSource(c.picture);
	const std::map<std::string, std::string> sids = {{"camera", p.camera},
							 {"screen", p.screen},
							 {"none", ""},
							 {"mic", p.mic},
							 {"screen_audio", p.screen_audio}};
	EXPECT_EQ(Bound(source), std::make_pair(sids.at(c.video), sids.at(c.audio))) << c.what;
	EXPECT_EQ(host->Count("nerla-livekit: 'guest' shares no screen, no picture until they do"),
		  std::string(c.video) == "none" ? 1u : 0u)
		<< c.what;
}

INSTANTIATE_TEST_SUITE_P(Pictures, PictureTest,
			 ::testing::Values(PictureCase{"camera, the default", "", true, true, "camera", "mic"},
					   PictureCase{"camera chosen", "camera", true, true, "camera", "mic"},
					   PictureCase{"screen share with its own sound", "screen_share", true, true,
						       "screen", "screen_audio"},
					   PictureCase{"screen share without sound: the microphone", "screen_share",
						       true, false, "screen", "mic"},
					   PictureCase{"no screen share: no picture, the microphone", "screen_share",
						       false, false, "none", "mic"}),
			 NameByWhat());

TEST_F(GuestTest, ALateScreenShareIsShownByItselfAndTheCameraAgainWhenChosen)
{
	const Published p = PublishGuest("guest", "cam", "", false);
	obs_source_t *source = ConnectedSource("screen_share");
	ASSERT_EQ(host->Count("nerla-livekit: 'guest' shares no screen, no picture until they do"), 1u);
	EXPECT_EQ(Bound(source).first, "");

	const std::string screen =
		room->publishTrack("guest", TrackKind::KIND_VIDEO, "slides", TrackSource::SOURCE_SCREENSHARE);
	ASSERT_TRUE(WaitForLog("nerla-livekit: bound 'guest' (video 'slides', audio '')"));
	EXPECT_EQ(Bound(source), std::make_pair(screen, p.mic));
	EXPECT_TRUE(room->hasVideoCallback("guest", screen));

	Choose(source, "guest", "camera");
	EXPECT_EQ(Bound(source), std::make_pair(p.camera, p.mic));
	EXPECT_FALSE(room->hasVideoCallback("guest", screen));

	// The sharing ends while it is chosen: the binding follows it away.
	Choose(source, "guest", "screen_share");
	room->unpublishTrack("guest", screen);
	ASSERT_TRUE(WaitUntil([&] { return Bound(source).first.empty(); }));
	EXPECT_EQ(Bound(source).second, p.mic);
}

struct StallCase {
	const char *what;
	const char *picture;
	bool muted;
	bool blanked;
};

using StallTest = GuestCaseTest<StallCase>;

// Only a camera that is on is expected to keep sending: a still screen
// share may send a frame in many seconds.
TEST_P(StallTest, ThreeSecondsWithoutAFrame)
{
	const StallCase &c = GetParam();
	const Published p = PublishGuest("guest", "", "", true);
	if (c.muted)
		room->setTrackMuted("guest", p.camera, true);
	obs_source_t *source = ConnectedSource(c.picture);
	nerla_livekit *instance = InstanceOf(source);
	const uint64_t start = os_gettime_ns();
	const uint64_t blanks = Outputs().video_blanks.load();
	EXPECT_FALSE(NerlaGateCheckStall(instance, start + kNerlaStallNs / 2)) << c.what;
	EXPECT_EQ(NerlaGateCheckStall(instance, start + kNerlaStallNs + 1000000), c.blanked) << c.what;
	EXPECT_EQ(Outputs().video_blanks.load(), blanks + (c.blanked ? 1 : 0)) << c.what;
	EXPECT_EQ(host->Count("nerla-livekit: 'guest' sends no picture, nothing shown"), c.blanked ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallTest,
			 ::testing::Values(StallCase{"camera on", "camera", false, true},
					   StallCase{"camera off", "camera", true, false},
					   StallCase{"screen share", "screen_share", false, false}),
			 NameByWhat());

TEST_F(GuestTest, ARoomTheServerEndedIsNotWatched)
{
	PublishGuest("guest", "", "", false);
	obs_source_t *source = ConnectedSource("camera");
	room->endRoom();
	ASSERT_TRUE(WaitForLog("nerla-livekit: room disconnected"));
	EXPECT_FALSE(NerlaGateCheckStall(InstanceOf(source), os_gettime_ns() + 2 * kNerlaStallNs));
	EXPECT_EQ(host->CountContaining("sends no picture"), 0u);
}

TEST_F(GuestTest, TheWatchdogBlanksAStalledCameraAndItsNextFrameShowsItAgain)
{
	const Published p = PublishGuest("guest", "", "", false);
	SetFakeClock(1000000000ULL);
	obs_source_t *source = ConnectedSource("camera");
	ASSERT_TRUE(FirstFrameShown(source, p.camera));

	SetFakeClock(1000000000ULL + kNerlaStallNs + 1000000);
	ASSERT_TRUE(WaitForLog("nerla-livekit: 'guest' sends no picture, nothing shown"));
	EXPECT_TRUE(Outputs().last_video_blank.load());
	Push("guest", p.camera, 64);
	ASSERT_TRUE(WaitForLog("nerla-livekit: 'guest' is shown again"));
	EXPECT_FALSE(Outputs().last_video_blank.load());
	UseRealClock();
	EXPECT_EQ(host->Count("nerla-livekit: 'guest' sends no picture, nothing shown"), 1u);
}

TEST_F(GuestTest, ALostConnectionBlanksUntilFramesReturnOthersChangeNothing)
{
	const Published p = PublishGuest("guest", "", "", false);
	PublishGuest("other", "", "", false);
	obs_source_t *source = ConnectedSource("camera");
	ASSERT_TRUE(FirstFrameShown(source, p.camera));

	room->setConnectionQuality("other", ConnectionQuality::Lost);
	room->setConnectionQuality("guest", ConnectionQuality::Poor);
	room->setConnectionQuality("guest", ConnectionQuality::Lost);
	ASSERT_TRUE(WaitForLog("nerla-livekit: 'guest' lost their connection, nothing shown"));
	EXPECT_EQ(host->CountContaining("lost their connection"), 1u);
	EXPECT_TRUE(Outputs().last_video_blank.load());
	Push("guest", p.camera, 64);
	ASSERT_TRUE(WaitForLog("nerla-livekit: 'guest' is shown again"));
	EXPECT_FALSE(Outputs().last_video_blank.load());
}

// ---------------------------------------------------------------------------
// Only what is shown is received

class SubscriptionTest : public GuestTest {
protected:
	// Subscribed, as the source's room sees the publication, and not
	// disabled at the server: its media comes.
	bool Subscribed(obs_source_t *source, const std::string &identity, const std::string &sid)
	{
		nerla_livekit *instance = InstanceOf(source);
		std::lock_guard<std::mutex> lock(instance->mutex);
		auto participant = instance->room ? instance->room->remoteParticipant(identity).lock() : nullptr;
		auto publication = participant ? participant->trackPublication(sid) : nullptr;
		return publication && publication->subscribed() && !room->trackDisabled(identity, sid);
	}

	std::string SubscribedSet(obs_source_t *source, const std::map<std::string, std::string> &named)
	{
		std::string out;
		for (const auto &entry : named) {
			const std::string identity = entry.first.substr(0, entry.first.find('/'));
			if (Subscribed(source, identity, entry.second))
				out += entry.first + " ";
		}
		return out;
	}
};

TEST_F(SubscriptionTest, TheBindingSubscribesWhatItShowsAndLetsGoOfTheRest)
{
	const Published a = PublishGuest("a", "", "", true, true);
	const Published b = PublishGuest("b", "", "", false);
	const std::map<std::string, std::string> named = {{"a/camera", a.camera}, {"a/mic", a.mic},
							  {"a/screen", a.screen}, {"a/screen_audio", a.screen_audio},
							  {"b/camera", b.camera}, {"b/mic", b.mic}};
	obs_source_t *source = ConnectedSource("camera");
	Choose(source, "a", "camera");
	ASSERT_TRUE(WaitUntil([&] { return SubscribedSet(source, named) == "a/camera a/mic "; }))
		<< SubscribedSet(source, named);
	// The best layer for the shown video, and the list still has everyone.
	EXPECT_EQ(room->videoQualityAsked("a", a.camera), static_cast<int>(livekit::VideoQuality::High));
	EXPECT_EQ(Sources(source).size(), 2u);

	Choose(source, "a", "screen_share");
	EXPECT_TRUE(WaitUntil([&] { return SubscribedSet(source, named) == "a/screen a/screen_audio "; }))
		<< SubscribedSet(source, named);
	Choose(source, "b", "camera");
	EXPECT_TRUE(WaitUntil([&] { return SubscribedSet(source, named) == "b/camera b/mic "; }))
		<< SubscribedSet(source, named);
	// Frames of a publication not subscribed do not come at all.
	Push("a", a.camera, 64);
	Push("b", b.camera, 96);
	ASSERT_TRUE(WaitUntil([&] { return InstanceOf(source)->video_frames.load() == 1; }));
	EXPECT_EQ(LastWidth(), 96u);

	// Shown again after being let go of (LiveKit's engine would not
	// subscribe to it a second time: let go of means disabled).
	Choose(source, "a", "camera");
	EXPECT_TRUE(WaitUntil([&] { return SubscribedSet(source, named) == "a/camera a/mic "; }))
		<< SubscribedSet(source, named);

	Choose(source, "", "camera");
	EXPECT_TRUE(WaitUntil([&] { return SubscribedSet(source, named).empty(); })) << SubscribedSet(source, named);
}

TEST_F(GuestTest, TheArrivingSizeIsLoggedWhenItChanges)
{
	const Published p = PublishGuest("guest", "", "", false);
	obs_source_t *source = ConnectedSource("camera");
	nerla_livekit *instance = InstanceOf(source);
	for (int width : {64, 64, 96, 96, 64}) {
		const uint64_t shown = instance->video_frames.load();
		Push("guest", p.camera, width);
		ASSERT_TRUE(WaitUntil([&] { return instance->video_frames.load() == shown + 1; }));
	}
	EXPECT_EQ(host->Count("nerla-livekit: 'guest' video arrives at 64x2"), 2u);
	EXPECT_EQ(host->Count("nerla-livekit: 'guest' video arrives at 96x2"), 1u);
}

// The parameter: the source's "pause when hidden" setting; the picture is
// disabled while hidden exactly when it is on.
using PauseTest = GuestCaseTest<bool>;

// The picture of a source OBS shows nowhere is not sent at all; the sound
// goes on. Show and hide come on OBS's threads, which hand the request on.
TEST_P(PauseTest, TheVideoIsDisabledAtTheServerWhileTheSourceIsNotShown)
{
	const bool pause = GetParam();
	const Published p = PublishGuest("guest", "", "", false);
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_bool(settings, "pause_when_hidden", pause);
	obs_data_set_string(settings, "source_identity", "guest");
	obs_source_t *source = NewSource("guest", settings);
	nerla_livekit *instance = InstanceOf(source);
	ConnectNow(source);
	ASSERT_EQ(instance->bound_video_track, p.camera);
	EXPECT_EQ(room->trackDisabled("guest", p.camera), pause);

	nerla_livekit_source_info.show(instance);
	EXPECT_TRUE(WaitUntil([&] { return !room->trackDisabled("guest", p.camera); }));
	if (pause)
		EXPECT_TRUE(WaitForLog("nerla-livekit: picture of 'guest' resumed"));
	nerla_livekit_source_info.hide(instance);
	EXPECT_TRUE(WaitUntil([&] { return room->trackDisabled("guest", p.camera) == pause; }));
	EXPECT_FALSE(room->trackDisabled("guest", p.mic));

	// Turned off while hidden: the picture comes back at once.
	if (pause) {
		obs_data_set_bool(settings, "pause_when_hidden", false);
		NerlaUpdate(instance, settings);
		EXPECT_TRUE(WaitUntil([&] { return !room->trackDisabled("guest", p.camera); }));
	}
}

INSTANTIATE_TEST_SUITE_P(Pauses, PauseTest, ::testing::Values(true, false),
			 [](const ::testing::TestParamInfo<bool> &info) {
				 return std::string(info.param ? "on" : "off");
			 });

} // namespace
