// The engine backend's media against a real LiveKit server with real
// publishers: the frames a callback gets, subscribing and enabling, and the
// callbacks' and streams' ends.
#include "engine-room.h"

#include <livekit/engine_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

using namespace livekit_test;

namespace engine_test {
namespace {

// When a track's video frames arrived, for the cases that ask whether its
// media flows, stops and comes back.
class Arrivals {
public:
	using Clock = std::chrono::steady_clock;
	// For the track's frame callback, which is cleared before this goes.
	// Quiet is counted from here until the first frame.
	livekit::VideoFrameCallback callback()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			start_ = Clock::now();
		}
		return [this](const livekit::VideoFrame &, std::int64_t) {
			std::lock_guard<std::mutex> lock(mutex_);
			times_.push_back(Clock::now());
		};
	}
	std::size_t count() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return times_.size();
	}
	Clock::time_point at(std::size_t index) const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return times_.at(index);
	}
	// Whether no frame has come for `quiet`, since the last one or, before
	// any, since the callback was made.
	bool quietFor(Clock::duration quiet) const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return Clock::now() - (times_.empty() ? start_ : times_.back()) > quiet;
	}
	// From the first frame to the last, and the longest gap between two.
	Clock::duration span() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return times_.empty() ? Clock::duration::zero() : times_.back() - times_.front();
	}
	Clock::duration longestGap() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		auto longest = Clock::duration::zero();
		for (std::size_t i = 1; i < times_.size(); i++)
			longest = std::max(longest, times_[i] - times_[i - 1]);
		return longest;
	}

private:
	mutable std::mutex mutex_;
	Clock::time_point start_ = Clock::now();
	std::vector<Clock::time_point> times_;
};

struct Frames {
	std::mutex mutex;
	std::vector<std::string> faults;
	int video = 0;
	int audio = 0;
	int audio_peak = 0;
	std::int64_t last_timestamp = -1;

	void fault(std::string text)
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (faults.size() < 5)
			faults.push_back(std::move(text));
	}
};

// RGBA colour bars: every channel near 0 or 255, alpha opaque.
int barLikePercent(const livekit::VideoFrame &frame)
{
	const std::uint8_t *p = frame.data();
	std::size_t pixels = static_cast<std::size_t>(frame.width()) * frame.height();
	std::size_t good = 0;
	for (std::size_t i = 0; i < pixels; i += 7) {
		const std::uint8_t *px = p + i * 4;
		bool ok = px[3] == 255;
		for (int c = 0; c < 3; c++)
			ok = ok && (px[c] < 60 || px[c] > 195);
		good += ok;
	}
	return static_cast<int>(good * 100 / ((pixels + 6) / 7));
}

TEST_F(EngineRoom, CallbacksSetOnSubscribedTracksGetRgbaVideoAndSixteenBitAudio)
{
	startStack({presenter()});
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(join(room, recorder)) << logText();
	// Both tracks are subscribed before any callback is set.
	ASSERT_TRUE(waitFor(
		[&] {
			return recorder.has("subscribed presenter camera") &&
			       recorder.has("subscribed presenter microphone");
		},
		10s));

	Frames frames;
	livekit::VideoStream::Options video;
	video.capacity = 3;
	video.format = livekit::VideoBufferType::RGBA;
	room.setOnVideoFrameCallback(
		"presenter", livekit_test::sidOf(room, "presenter", "camera"),
		[&](const livekit::VideoFrame &frame, std::int64_t timestamp_us) {
			if (frame.width() != 320 || frame.height() != 180 ||
			    frame.dataSize() != static_cast<std::size_t>(frame.width()) * frame.height() * 4)
				frames.fault("frame " + std::to_string(frame.width()) + "x" +
					     std::to_string(frame.height()) + " of " +
					     std::to_string(frame.dataSize()) + " bytes");
			else if (int percent = barLikePercent(frame); percent < 80)
				frames.fault("only " + std::to_string(percent) + "% of the pixels look like RGBA bars");
			std::lock_guard<std::mutex> lock(frames.mutex);
			// The engine stamps to the millisecond: two frames of a burst may
			// share one stamp, none may go back.
			if (timestamp_us < frames.last_timestamp)
				frames.faults.push_back("time stamps going back");
			frames.last_timestamp = timestamp_us;
			frames.video++;
		},
		video);
	room.setOnAudioFrameCallback(
		"presenter", livekit_test::sidOf(room, "presenter", "microphone"),
		[&](const livekit::AudioFrame &frame) {
			if (frame.sampleRate() != 48000 || frame.numChannels() < 1 ||
			    frame.data().size() !=
				    static_cast<std::size_t>(frame.samplesPerChannel()) * frame.numChannels())
				frames.fault("audio " + std::to_string(frame.sampleRate()) + " Hz, " +
					     std::to_string(frame.numChannels()) + " channels, " +
					     std::to_string(frame.data().size()) + " samples");
			int peak = 0;
			for (std::int16_t s : frame.data())
				peak = std::max(peak, std::abs(static_cast<int>(s)));
			std::lock_guard<std::mutex> lock(frames.mutex);
			frames.audio_peak = std::max(frames.audio_peak, peak);
			frames.audio++;
		},
		{});
	EXPECT_TRUE(waitFor(
		[&] {
			std::lock_guard<std::mutex> lock(frames.mutex);
			return frames.video >= 30 && frames.audio >= 100;
		},
		15s))
		<< frames.video << " video, " << frames.audio << " audio frames";
	room.clearOnVideoFrameCallback("presenter", livekit_test::sidOf(room, "presenter", "camera"));
	room.clearOnAudioFrameCallback("presenter", livekit_test::sidOf(room, "presenter", "microphone"));
	std::lock_guard<std::mutex> lock(frames.mutex);
	EXPECT_TRUE(frames.faults.empty()) << frames.faults.front();
	// The publisher's tone peaks at 8231 (-12 dBFS). Opus overshoots by a
	// quarter at the tone's onset (10285 was seen), so the bounds only rule
	// out a wrong sample format or scale, which miss by a factor of two or more.
	EXPECT_GT(frames.audio_peak, 4100);
	EXPECT_LT(frames.audio_peak, 16400);
}

// As a browser publishes: no names. The sound arrives with the channels of
// the publication, at the rate Opus decodes: LiveKit's Python SDK cannot
// mark a track stereo, so its two-channel source is published, and arrives,
// as mono.
TEST_F(EngineRoom, UnnamedTracksAreBoundBySidAndSoundArrivesAsPublished)
{
	startStack({presenter({{"video_name", ""}, {"audio_name", ""}, {"channels", 2}})});
	Recorder recorder;
	livekit::Room room;
	Publication camera, mic;
	ASSERT_TRUE(joinPresenter(room, recorder, false, camera, mic)) << logText();
	EXPECT_EQ(camera->name(), "");
	EXPECT_EQ(mic->name(), "");
	EXPECT_NE(camera->sid(), mic->sid());
	EXPECT_EQ(camera->source(), livekit::TrackSource::SOURCE_CAMERA);
	EXPECT_EQ(mic->source(), livekit::TrackSource::SOURCE_MICROPHONE);

	std::atomic<int> video{0}, audio{0}, channels{0}, rate{0};
	room.setOnVideoFrameCallback("presenter", camera->sid(),
				     [&](const livekit::VideoFrame &, std::int64_t) { video++; }, {});
	room.setOnAudioFrameCallback("presenter", mic->sid(),
				     [&](const livekit::AudioFrame &frame) {
					     channels = frame.numChannels();
					     rate = frame.sampleRate();
					     audio++;
				     },
				     {});
	EXPECT_TRUE(waitFor([&] { return video.load() >= 10 && audio.load() >= 50; }, 15s))
		<< video.load() << " video, " << audio.load() << " audio frames";
	EXPECT_EQ(channels.load(), 1);
	EXPECT_EQ(rate.load(), 48000);
	room.setDelegate(nullptr);
}

// Camera off, as browsers do it: a mute of the track, which stays
// published; the publication's record follows.
TEST_F(EngineRoom, AMutedCameraIsReportedAndItsRecordFollows)
{
	startStack({presenter({{"mute_video_after", 2}, {"mute_for", 2}, {"audio", false}})});
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(join(room, recorder)) << logText();
	auto camera = publicationOf(room, "presenter", livekit::TrackKind::KIND_VIDEO);
	ASSERT_TRUE(camera);
	ASSERT_TRUE(waitFor([&] { return recorder.has("muted presenter camera"); }, 15s)) << logText();
	EXPECT_TRUE(camera->muted());
	ASSERT_TRUE(waitFor([&] { return recorder.has("unmuted presenter camera"); }, 10s));
	EXPECT_FALSE(camera->muted());
	room.setDelegate(nullptr);
}

// A screen share is told from a camera by its source; a still one is what
// the picture watch must not take for a guest who has gone.
TEST_F(EngineRoom, AScreenShareCarriesItsSource)
{
	startStack({presenter({{"video_source", "screen_share"}, {"still", true}, {"audio", false}})});
	Arrivals arrivals; // before the room: its callback may run until the room goes
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(join(room, recorder)) << logText();
	auto screen = publicationOf(room, "presenter", livekit::TrackKind::KIND_VIDEO);
	ASSERT_TRUE(screen);
	EXPECT_EQ(screen->source(), livekit::TrackSource::SOURCE_SCREENSHARE);

	room.setOnVideoFrameCallback("presenter", screen->sid(), arrivals.callback(), {});
	ASSERT_TRUE(waitFor([&] { return arrivals.count() >= 2 && arrivals.span() >= 5s; }, 20s));
	room.clearOnVideoFrameCallback("presenter", screen->sid());
	const double seconds = std::chrono::duration<double>(arrivals.span()).count();
	std::printf("still screen share: %.1f frames/s, longest gap %lld ms\n", (arrivals.count() - 1) / seconds,
		    static_cast<long long>(
			    std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.longestGap()).count()));
	room.setDelegate(nullptr);
}

// Without automatic subscription, a presenter with a camera alone: joined,
// the camera's frames recorded, nothing asked for yet.
class ManualCamera : public EngineRoom {
protected:
	void SetUp() override
	{
		EngineRoom::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		startStack({presenter({{"audio", false}})});
		if (HasFatalFailure())
			return;
		room = std::make_unique<livekit::Room>();
		ASSERT_TRUE(joinManually(*room, recorder)) << logText();
		camera = publicationOf(*room, "presenter", livekit::TrackKind::KIND_VIDEO);
		ASSERT_TRUE(camera);
		EXPECT_FALSE(camera->subscribed());
		// Set before the subscription: its stream opens when the track arrives.
		room->setOnVideoFrameCallback("presenter", camera->sid(), arrivals.callback(), {});
	}
	void TearDown() override
	{
		if (room && camera)
			room->clearOnVideoFrameCallback("presenter", camera->sid());
		if (room)
			room->setDelegate(nullptr);
		// Before the engine goes.
		room.reset();
		EngineRoom::TearDown();
	}
	// A track asked to stop may still bring the frames on their way: once
	// none has come for `quiet`, a second more brings none. The count then.
	std::size_t expectStopped(std::chrono::milliseconds quiet)
	{
		EXPECT_TRUE(waitFor([&] { return arrivals.quietFor(quiet); }, 10s))
			<< "frames kept coming while disabled";
		const std::size_t stopped = arrivals.count();
		std::this_thread::sleep_for(1s);
		EXPECT_EQ(arrivals.count(), stopped);
		return stopped;
	}

	Arrivals arrivals;
	Recorder recorder;
	std::unique_ptr<livekit::Room> room;
	std::shared_ptr<livekit::RemoteTrackPublication> camera;
};

// A track flows once asked for, stops while disabled at the server and
// comes back when enabled, and goes when let go.
TEST_F(ManualCamera, SubscriptionAndEnablingAreTheClientsToAskFor)
{
	camera->setSubscribed(true);
	camera->setVideoQuality(livekit::VideoQuality::High);
	ASSERT_TRUE(waitFor([&] { return recorder.has("subscribed presenter camera"); }, 10s)) << logText();
	EXPECT_TRUE(camera->subscribed());
	ASSERT_TRUE(waitFor([&] { return arrivals.count() >= 30; }, 10s)) << arrivals.count() << " frames";

	camera->setEnabled(false);
	// Fifteen frames' time at the publisher's 30 frames/s.
	const std::size_t disabled = expectStopped(500ms);

	const auto enabled_at = std::chrono::steady_clock::now();
	camera->setEnabled(true);
	ASSERT_TRUE(waitFor([&] { return arrivals.count() > disabled; }, 10s)) << "no frame after enabling";
	std::printf("first frame %lld ms after enabling\n",
		    static_cast<long long>(
			    std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.at(disabled) - enabled_at)
				    .count()));

	camera->setSubscribed(false);
	EXPECT_TRUE(waitFor([&] { return recorder.has("unsubscribed presenter camera"); }, 10s));
	EXPECT_FALSE(camera->subscribed());
}

// A guest shown right after the join, let go and shown again: each time the
// tracks are asked for they arrive, with frames, though the server hands a
// track asked for again back on the transceiver it had before.
TEST_F(EngineRoom, ATrackLetGoAndAskedForAgainArrivesAgain)
{
	startStack({presenter()});
	Recorder recorder;
	livekit::Room room;
	Publication camera, mic;
	ASSERT_TRUE(joinPresenter(room, recorder, true, camera, mic)) << logText();

	std::atomic<int> pictures{0}, sounds{0};
	room.setOnVideoFrameCallback("presenter", camera->sid(),
				     [&](const livekit::VideoFrame &, std::int64_t) { pictures++; }, {});
	room.setOnAudioFrameCallback("presenter", mic->sid(), [&](const livekit::AudioFrame &) { sounds++; }, {});
	auto times = [&](const std::string &line) {
		const auto lines = recorder.lines();
		return std::count(lines.begin(), lines.end(), line);
	};
	// Asks for both tracks or lets both go; true once the engine has said
	// so for the round'th time.
	auto subscribeBoth = [&](bool subscribed, int round) {
		camera->setSubscribed(subscribed);
		mic->setSubscribed(subscribed);
		const std::string said = subscribed ? "subscribed presenter " : "unsubscribed presenter ";
		return waitFor([&] { return times(said + "camera") == round && times(said + "microphone") == round; },
			       10s);
	};
	for (int round = 1; round <= 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		const int pictures_before = pictures, sounds_before = sounds;
		ASSERT_TRUE(subscribeBoth(true, round)) << testing::PrintToString(recorder.lines());
		EXPECT_TRUE(camera->subscribed() && mic->subscribed());
		ASSERT_TRUE(
			waitFor([&] { return pictures > pictures_before + 10 && sounds > sounds_before + 10; }, 10s))
			<< pictures << " pictures, " << sounds << " sounds";

		ASSERT_TRUE(subscribeBoth(false, round)) << testing::PrintToString(recorder.lines());
		EXPECT_FALSE(camera->subscribed() || mic->subscribed());
		// Time for the server to take the tracks off their transceivers,
		// which it then reuses; asked for at once, it makes new ones.
		std::this_thread::sleep_for(1s);
	}
	room.clearOnVideoFrameCallback("presenter", camera->sid());
	room.clearOnAudioFrameCallback("presenter", mic->sid());
	room.setDelegate(nullptr);
}

// Disabled as it is subscribed, before the subscription has begun (a source
// that joins while shown nowhere): the engine starts the subscription
// enabled, and the backend disables it again.
// The engine starts a subscription enabled, and its own set_enabled can
// abort the process when the track goes while it runs: only what this
// client disabled is enabled again.
TEST_F(ManualCamera, EnablingWhatWasNeverDisabledAsksTheEngineNothing)
{
	camera->setSubscribed(true);
	ASSERT_TRUE(waitFor([&] { return arrivals.count() >= 10; }, 10s)) << logText();
	const std::uint64_t before = livekit::engine_testing::enableRequests();
	camera->setEnabled(true);
	camera->setEnabled(true);
	EXPECT_EQ(livekit::engine_testing::enableRequests(), before);
	camera->setEnabled(false);
	camera->setEnabled(true);
	camera->setEnabled(true);
	EXPECT_EQ(livekit::engine_testing::enableRequests(), before + 2);
	const std::size_t enabled = arrivals.count();
	EXPECT_TRUE(waitFor([&] { return arrivals.count() > enabled + 10; }, 10s)) << "no frame after enabling";
}

TEST_F(ManualCamera, DisabledBeforeTheSubscriptionBeginsStaysDisabled)
{
	camera->setSubscribed(true);
	camera->setEnabled(false);
	ASSERT_TRUE(waitFor([&] { return recorder.has("subscribed presenter camera"); }, 10s)) << logText();
	// A few frames may come before the server hears of it; then none. Quiet
	// for longer than the first key frame can take, so that quiet is not
	// only the wait for it.
	const std::size_t disabled = expectStopped(2s);
	// The control: the same subscription brings frames once enabled.
	camera->setEnabled(true);
	EXPECT_TRUE(waitFor([&] { return arrivals.count() > disabled + 10; }, 10s)) << "no frame after enabling";
}

// A callback that is running when its track is cleared or its room
// destroyed: the call returns only after it, and none starts later.
class Waits : public EngineRoom, public ::testing::WithParamInterface<bool> {};

TEST_P(Waits, ForARunningCallback)
{
	bool destroy = GetParam();
	startStack({presenter()});
	auto room = std::make_unique<livekit::Room>();
	ASSERT_TRUE(room->connect(stack.url, stack.token("viewer"), joinOptions())) << logText();
	std::atomic<bool> inside{false};
	std::atomic<int> calls{0};
	room->setOnVideoFrameCallback("presenter", livekit_test::sidOf(*room, "presenter", "camera"),
				      [&](const livekit::VideoFrame &, std::int64_t) {
					      inside = true;
					      std::this_thread::sleep_for(300ms);
					      calls++;
					      inside = false;
				      },
				      {});
	ASSERT_TRUE(waitFor([&] { return inside.load(); }, 15s));
	if (destroy)
		room.reset();
	else
		room->clearOnVideoFrameCallback("presenter", livekit_test::sidOf(*room, "presenter", "camera"));
	EXPECT_FALSE(inside.load());
	int after = calls.load();
	std::this_thread::sleep_for(700ms);
	EXPECT_EQ(calls.load(), after);
	room.reset();
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, Waits, ::testing::Values(false, true),
			 [](const auto &info) { return info.param ? "RoomDestroyed" : "CallbackCleared"; });

// A frame callback may let go of its own stream: the stream's thread keeps
// what it runs on until it has ended. No server needed: the frames are the
// engine's events, handed to the backend as the engine would.
TEST(EngineStream, ACallbackMayLetGoOfItsOwnStream)
{
	std::vector<std::uint8_t> picture(4 * 4 * 4, 0xff);
	std::shared_ptr<void> stream;
	std::atomic<int> calls{0};
	stream = livekit::engine_testing::openVideoStream(77, 10, [&](const livekit::VideoFrame &frame, std::int64_t) {
		EXPECT_EQ(frame.data(), picture.data()); // the engine's buffer itself
		stream.reset();
		// Counted after the reset: the test's wait for it then orders the
		// reset before `stream` goes out of scope.
		calls++;
	});
	for (int i = 0; i < 5; i++)
		livekit::engine_testing::deliverEvent(
			livekit::engine_testing::videoFrameEvent(77, 0, picture.data(), 4, 4, i));
	EXPECT_TRUE(waitFor([&] { return calls.load() > 0; }, 5s));
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(calls.load(), 1);
}

} // namespace
} // namespace engine_test
