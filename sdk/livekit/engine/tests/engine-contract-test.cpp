// What the plug-in relies on in the `livekit` interface, checked on the
// engine backend against a real LiveKit server with real publishers.
#include "stack.h"
#include "test_support.h"

#include <livekit/engine_testing.h>
#include <livekit/livekit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

using namespace livekit_test;

// The backend logs through the host's blog (a weak symbol); this program is
// the host.
extern "C" __attribute__((visibility("default"))) void blog(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	capturedLog().add(level, format, args);
	va_end(args);
}

namespace {

bool logged(const std::string &part, int level = -1)
{
	return capturedLog().has(part, level);
}

std::string logText()
{
	return capturedLog().text();
}

int threadCount()
{
	int n = 0;
	if (DIR *dir = opendir("/proc/self/task")) {
		while (dirent *e = readdir(dir))
			if (e->d_name[0] != '.')
				n++;
		closedir(dir);
	}
	return n;
}

// The engine's sids are random: its lines name tracks without them.
struct Recorder : livekit_test::Recorder {
	Recorder() : livekit_test::Recorder(Style::Plain) {}
};

nlohmann::json presenter(nlohmann::json extra = nlohmann::json::object())
{
	nlohmann::json p = {{"identity", "presenter"}, {"name", "Presenter"}, {"room", "studio"}};
	p.update(extra);
	return p;
}

livekit::RoomOptions joinOptions()
{
	livekit::RoomOptions options;
	options.auto_subscribe = true;
	return options;
}

class EngineRoom : public ::testing::Test {
protected:
	void SetUp() override
	{
		UnsetProxies();
		if (livekit::engine_testing::panicked())
			GTEST_SKIP() << "the engine panicked earlier in this process; run this case alone (ctest does)";
		ASSERT_TRUE(livekit::initialize(livekit::LogLevel::Info)) << logText();
	}
	void TearDown() override
	{
		stack.stop();
		livekit::shutdown();
	}
	void startStack(const std::vector<nlohmann::json> &publishers)
	{
		std::string error;
		ASSERT_TRUE(stack.start(publishers, {"viewer@studio"}, &error)) << error;
	}
	// Joins the stack's room as the viewer, the recorder told of its events.
	bool join(livekit::Room &room, Recorder &recorder)
	{
		return connectWith(room, recorder, stack.url, stack.token("viewer"), joinOptions());
	}
	// The same, with nothing subscribed until the test asks for it.
	bool joinManually(livekit::Room &room, Recorder &recorder)
	{
		livekit::RoomOptions manual;
		manual.auto_subscribe = false;
		return connectWith(room, recorder, stack.url, stack.token("viewer"), manual);
	}
	Stack stack;
};

TEST_F(EngineRoom, JoinShowsParticipantsAtOnceWithPublicationsInOrder)
{
	startStack({presenter()});
	{
		Recorder recorder;
		livekit::Room room;
		ASSERT_TRUE(join(room, recorder)) << logText();
		// Read at once, before any event.
		auto participant = room.remoteParticipant("presenter").lock();
		ASSERT_TRUE(participant);
		EXPECT_EQ(participant->name(), "Presenter");
		std::vector<std::string> tracks;
		for (const auto &entry : participant->trackPublications())
			tracks.push_back(entry.second->name() + (entry.second->kind() == livekit::TrackKind::KIND_VIDEO
									 ? " video"
									 : " audio"));
		EXPECT_EQ(tracks, (std::vector<std::string>{"camera video", "microphone audio"}));
		EXPECT_EQ(room.name(), "studio");
		EXPECT_EQ(room.remoteParticipants().size(), 1u);
		EXPECT_GT(livekit::engine_testing::outstandingHandles(), 0);
		EXPECT_TRUE(waitFor([&] { return recorder.has("subscribed presenter camera"); }, 10s));
		room.setDelegate(nullptr);
	}
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), 0);
	// The engine's own log reaches the host's, recognisably prefixed.
	EXPECT_TRUE(waitFor([] { return logged("livekit-engine: "); }, 5s)) << logText();
}

TEST_F(EngineRoom, EventsComeInOrderOnOneBackendThreadAndNoneAfterDetach)
{
	startStack({presenter(),
		    {{"identity", "late"}, {"room", "studio"}, {"delay", 2}, {"leave_after", 2}},
		    {{"identity", "later"}, {"room", "studio"}, {"delay", 9}, {"audio", false}}});
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(join(room, recorder)) << logText();
	ASSERT_TRUE(waitFor([&] { return recorder.has("disconnected late"); }, 25s)) << logText();

	std::vector<std::string> late;
	std::thread::id events_thread;
	for (const auto &entry : recorder.all()) {
		if (entry.what.find(" late") != std::string::npos)
			late.push_back(entry.what);
		if (events_thread == std::thread::id())
			events_thread = entry.thread;
		EXPECT_EQ(entry.thread, events_thread) << entry.what;
	}
	EXPECT_NE(events_thread, std::this_thread::get_id());
	// The engine's order for one participant's life.
	ASSERT_FALSE(late.empty());
	EXPECT_EQ(late.front(), "connected late");
	EXPECT_EQ(late.back(), "disconnected late");
	EXPECT_LT(recorder.index("published late camera"), recorder.index("subscribed late camera"));
	EXPECT_LT(recorder.index("subscribed late camera"), recorder.index("unsubscribed late camera"));

	room.setDelegate(nullptr);
	recorder.detached = true;
	// The model goes on without a delegate; nothing reaches the old one.
	ASSERT_TRUE(waitFor([&] { return !room.remoteParticipant("later").expired(); }, 20s));
	ASSERT_TRUE(waitFor(
		[&] {
			auto p = room.remoteParticipant("later").lock();
			return p && !p->trackPublications().empty() && p->trackPublications()[0].second->subscribed();
		},
		10s));
	EXPECT_EQ(recorder.after_detach.load(), 0);
	EXPECT_FALSE(recorder.has("connected later"));
}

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

// The first publication of a kind, as a browser guest's unnamed tracks are
// found.
std::shared_ptr<livekit::RemoteTrackPublication> publicationOf(const livekit::Room &room, const std::string &identity,
							       livekit::TrackKind kind)
{
	auto participant = room.remoteParticipant(identity).lock();
	if (participant)
		for (const auto &entry : participant->trackPublications())
			if (entry.second->kind() == kind)
				return entry.second;
	return nullptr;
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
	ASSERT_TRUE(join(room, recorder)) << logText();
	auto camera = publicationOf(room, "presenter", livekit::TrackKind::KIND_VIDEO);
	auto mic = publicationOf(room, "presenter", livekit::TrackKind::KIND_AUDIO);
	ASSERT_TRUE(camera && mic);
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
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(join(room, recorder)) << logText();
	auto screen = publicationOf(room, "presenter", livekit::TrackKind::KIND_VIDEO);
	ASSERT_TRUE(screen);
	EXPECT_EQ(screen->source(), livekit::TrackSource::SOURCE_SCREENSHARE);

	std::mutex mutex;
	std::vector<std::chrono::steady_clock::time_point> arrivals;
	room.setOnVideoFrameCallback("presenter", screen->sid(),
				     [&](const livekit::VideoFrame &, std::int64_t) {
					     std::lock_guard<std::mutex> lock(mutex);
					     arrivals.push_back(std::chrono::steady_clock::now());
				     },
				     {});
	ASSERT_TRUE(waitFor(
		[&] {
			std::lock_guard<std::mutex> lock(mutex);
			return arrivals.size() >= 2 && arrivals.back() - arrivals.front() >= 5s;
		},
		20s));
	room.clearOnVideoFrameCallback("presenter", screen->sid());
	std::lock_guard<std::mutex> lock(mutex);
	auto longest = std::chrono::steady_clock::duration::zero();
	for (std::size_t i = 1; i < arrivals.size(); i++)
		longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
	const double seconds = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
	std::printf("still screen share: %.1f frames/s, longest gap %lld ms\n", (arrivals.size() - 1) / seconds,
		    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
	room.setDelegate(nullptr);
}

// Without automatic subscription a track flows once asked for, stops while
// disabled at the server and comes back when enabled, and goes when let go.
TEST_F(EngineRoom, SubscriptionAndEnablingAreTheClientsToAskFor)
{
	startStack({presenter({{"audio", false}})});
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(joinManually(room, recorder)) << logText();
	auto camera = publicationOf(room, "presenter", livekit::TrackKind::KIND_VIDEO);
	ASSERT_TRUE(camera);
	EXPECT_FALSE(camera->subscribed());

	std::mutex mutex;
	std::vector<std::chrono::steady_clock::time_point> arrivals;
	auto count = [&] {
		std::lock_guard<std::mutex> lock(mutex);
		return arrivals.size();
	};
	// Set before the subscription: its stream opens when the track arrives.
	room.setOnVideoFrameCallback("presenter", camera->sid(),
				     [&](const livekit::VideoFrame &, std::int64_t) {
					     std::lock_guard<std::mutex> lock(mutex);
					     arrivals.push_back(std::chrono::steady_clock::now());
				     },
				     {});
	camera->setSubscribed(true);
	camera->setVideoQuality(livekit::VideoQuality::High);
	ASSERT_TRUE(waitFor([&] { return recorder.has("subscribed presenter camera"); }, 10s)) << logText();
	EXPECT_TRUE(camera->subscribed());
	ASSERT_TRUE(waitFor([&] { return count() >= 30; }, 10s)) << count() << " frames";

	camera->setEnabled(false);
	// Settled once no frame has come for half a second (a few were on their
	// way); then a second at the publisher's 30 frames/s brings none.
	ASSERT_TRUE(waitFor(
		[&] {
			std::lock_guard<std::mutex> lock(mutex);
			return std::chrono::steady_clock::now() - arrivals.back() > 500ms;
		},
		10s))
		<< "frames kept coming while disabled";
	const std::size_t disabled = count();
	std::this_thread::sleep_for(1s);
	EXPECT_EQ(count(), disabled);

	const auto enabled_at = std::chrono::steady_clock::now();
	camera->setEnabled(true);
	ASSERT_TRUE(waitFor([&] { return count() > disabled; }, 10s)) << "no frame after enabling";
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::printf("first frame %lld ms after enabling\n",
			    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
							   arrivals[disabled] - enabled_at)
							   .count()));
	}

	camera->setSubscribed(false);
	EXPECT_TRUE(waitFor([&] { return recorder.has("unsubscribed presenter camera"); }, 10s));
	EXPECT_FALSE(camera->subscribed());
	room.clearOnVideoFrameCallback("presenter", camera->sid());
	room.setDelegate(nullptr);
}

// A guest shown right after the join, let go and shown again: each time the
// tracks are asked for they arrive, with frames, though the server hands a
// track asked for again back on the transceiver it had before.
TEST_F(EngineRoom, ATrackLetGoAndAskedForAgainArrivesAgain)
{
	startStack({presenter()});
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(joinManually(room, recorder)) << logText();
	auto camera = publicationOf(room, "presenter", livekit::TrackKind::KIND_VIDEO);
	auto mic = publicationOf(room, "presenter", livekit::TrackKind::KIND_AUDIO);
	ASSERT_TRUE(camera && mic);

	std::atomic<int> pictures{0}, sounds{0};
	room.setOnVideoFrameCallback("presenter", camera->sid(),
				     [&](const livekit::VideoFrame &, std::int64_t) { pictures++; }, {});
	room.setOnAudioFrameCallback("presenter", mic->sid(), [&](const livekit::AudioFrame &) { sounds++; }, {});
	auto times = [&](const std::string &line) {
		const auto lines = recorder.lines();
		return std::count(lines.begin(), lines.end(), line);
	};
	for (int round = 1; round <= 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		const int pictures_before = pictures, sounds_before = sounds;
		camera->setSubscribed(true);
		mic->setSubscribed(true);
		ASSERT_TRUE(waitFor(
			[&] {
				return times("subscribed presenter camera") == round &&
				       times("subscribed presenter microphone") == round;
			},
			10s))
			<< testing::PrintToString(recorder.lines());
		EXPECT_TRUE(camera->subscribed() && mic->subscribed());
		ASSERT_TRUE(
			waitFor([&] { return pictures > pictures_before + 10 && sounds > sounds_before + 10; }, 10s))
			<< pictures << " pictures, " << sounds << " sounds";

		camera->setSubscribed(false);
		mic->setSubscribed(false);
		ASSERT_TRUE(waitFor(
			[&] {
				return times("unsubscribed presenter camera") == round &&
				       times("unsubscribed presenter microphone") == round;
			},
			10s));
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
TEST_F(EngineRoom, DisabledBeforeTheSubscriptionBeginsStaysDisabled)
{
	startStack({presenter({{"audio", false}})});
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(joinManually(room, recorder)) << logText();
	auto camera = publicationOf(room, "presenter", livekit::TrackKind::KIND_VIDEO);
	ASSERT_TRUE(camera);

	std::mutex mutex;
	std::size_t frames = 0;
	auto last = std::chrono::steady_clock::now();
	room.setOnVideoFrameCallback("presenter", camera->sid(),
				     [&](const livekit::VideoFrame &, std::int64_t) {
					     std::lock_guard<std::mutex> lock(mutex);
					     frames++;
					     last = std::chrono::steady_clock::now();
				     },
				     {});
	camera->setSubscribed(true);
	camera->setEnabled(false);
	ASSERT_TRUE(waitFor([&] { return recorder.has("subscribed presenter camera"); }, 10s)) << logText();
	// A few frames may come before the server hears of it; then none. Quiet
	// for longer than the first key frame can take, so that quiet is not
	// only the wait for it.
	ASSERT_TRUE(waitFor(
		[&] {
			std::lock_guard<std::mutex> lock(mutex);
			return std::chrono::steady_clock::now() - last > 2s;
		},
		10s))
		<< "frames kept coming while disabled";
	std::size_t disabled;
	{
		std::lock_guard<std::mutex> lock(mutex);
		disabled = frames;
	}
	std::this_thread::sleep_for(1s);
	{
		std::lock_guard<std::mutex> lock(mutex);
		EXPECT_EQ(frames, disabled);
	}
	// The control: the same subscription brings frames once enabled.
	camera->setEnabled(true);
	EXPECT_TRUE(waitFor(
		[&] {
			std::lock_guard<std::mutex> lock(mutex);
			return frames > disabled + 10;
		},
		10s))
		<< "no frame after enabling";
	room.clearOnVideoFrameCallback("presenter", camera->sid());
	room.setDelegate(nullptr);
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

struct FailedJoin {
	const char *name;
	std::string (*url)(const Stack &);
	std::string (*token)(const Stack &);
};

void PrintTo(const FailedJoin &c, std::ostream *os)
{
	*os << c.name;
}

std::string closedPortUrl()
{
	// A port that was free a moment ago: nothing listens there.
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	int port = ntohs(addr.sin_port);
	close(fd);
	return "ws://127.0.0.1:" + std::to_string(port);
}

std::string silentListenerUrl()
{
	// Takes connections (the kernel completes them) and never says a word;
	// open until the process ends, as ctest runs one case a process.
	static const int fd = [] {
		int listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		listen(listener, 16);
		return listener;
	}();
	sockaddr_in addr{};
	socklen_t len = sizeof(addr);
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	return "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

const FailedJoin kFailedJoins[] = {
	{"GarbageToken", [](const Stack &s) { return s.url; },
	 [](const Stack &) {
		 return std::string("not-a-token");
	 }},
	{"ForgedSignature", [](const Stack &s) { return s.url; },
	 [](const Stack &s) {
		 std::string t = s.token("viewer");
		 std::size_t mid = t.rfind('.') + 5;
		 t[mid] = t[mid] == 'A' ? 'B' : 'A';
		 return t;
	 }},
	{"ClosedPort", [](const Stack &) { return closedPortUrl(); },
	 [](const Stack &s) {
		 return s.token("viewer");
	 }},
	{"SilentListener", [](const Stack &) { return silentListenerUrl(); },
	 [](const Stack &s) {
		 return s.token("viewer");
	 }},
};

class FailedJoins : public EngineRoom, public ::testing::WithParamInterface<FailedJoin> {};

TEST_P(FailedJoins, FailWithinTheConnectTimeOut)
{
	startStack({presenter()});
	auto started = std::chrono::steady_clock::now();
	{
		Recorder recorder;
		livekit::Room room;
		EXPECT_FALSE(
			connectWith(room, recorder, GetParam().url(stack), GetParam().token(stack), joinOptions()));
		EXPECT_TRUE(room.remoteParticipants().empty());
		EXPECT_TRUE(recorder.all().empty());
	}
	auto took = std::chrono::steady_clock::now() - started;
	// The backend's bound: two attempts of 5 s and 5 s of grace, which a
	// silent server takes in full; the margin is for a loaded machine, and
	// the engine's own retries (35 s) lie far beyond it.
	EXPECT_LT(took, 20s);
	EXPECT_TRUE(logged("livekit: join to ")) << logText();
	// Neither token nor its signature reaches the log, not even as the bytes
	// of an echoed response body ("eyJ" is 101, 121, 74).
	for (const std::string &token : {stack.token("viewer"), GetParam().token(stack)}) {
		EXPECT_FALSE(logged(token.substr(token.rfind('.') + 1))) << "a token reached the log";
	}
	EXPECT_FALSE(logged("eyJ")) << logText();
	EXPECT_FALSE(logged("101, 121, 74")) << logText();
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), 0);
	std::printf("%s failed after %lld ms\n", GetParam().name,
		    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedJoins, ::testing::ValuesIn(kFailedJoins),
			 [](const auto &info) { return std::string(info.param.name); });

// What a module's unload does while a join waits on a server that never
// answers: the join ends at once, a later one does not start, and the
// engine, which may still answer, is left running rather than disposed.
TEST_F(EngineRoom, StopWaitingEndsAStalledJoinAndKeepsTheEngine)
{
	startStack({presenter()});
	// Longer than the engine's own retries (35 s): only the stop ends it.
	livekit::engine_testing::setJoinWait(std::chrono::minutes(10));
	Recorder recorder;
	livekit::Room room;
	std::atomic<bool> ended{false};
	bool joined = true;
	std::thread join([&] {
		joined = connectWith(room, recorder, silentListenerUrl(), stack.token("viewer"), joinOptions());
		ended = true;
	});
	const bool waiting = waitFor([] { return livekit::engine_testing::awaitedAnswers() == 1; }, 20s);
	EXPECT_EQ(livekit::stopWaiting(), 1u);
	const bool ended_soon = waitFor([&] { return ended.load(); }, 20s);
	join.join();
	EXPECT_TRUE(waiting);
	EXPECT_TRUE(ended_soon) << "the join was waited out";
	EXPECT_FALSE(joined);

	livekit::Room later;
	Recorder later_recorder;
	EXPECT_FALSE(connectWith(later, later_recorder, stack.url, stack.token("viewer"), joinOptions()));
	EXPECT_TRUE(logged("livekit: the SDK is stopping; not joining")) << logText();

	livekit::shutdown();
	EXPECT_TRUE(livekit::engine_testing::running());
	EXPECT_TRUE(logged("joins or leaves were not waited for; the engine keeps running")) << logText();
}

// A guest who comes and goes takes every engine handle of theirs along. The
// count is the process's, so the room that saw the guest is measured against
// a second room, joined after the guest left, that never saw them: in the
// same state (the presenter's two tracks, the other viewer), the two hold as
// many handles each. The guest is a room of this test's, so that it comes
// and goes when the test says, however slow the joins.
TEST_F(EngineRoom, AParticipantWhoLeavesKeepsNoEngineHandle)
{
	std::string error;
	ASSERT_TRUE(stack.start({presenter()}, {"viewer@studio", "guest@studio", "second@studio"}, &error)) << error;
	const auto presenter_subscribed = [](Recorder &r) {
		return r.has("subscribed presenter camera") && r.has("subscribed presenter microphone");
	};
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(join(room, recorder)) << logText();
	// No frame callback: no stream or frame handle comes and goes meanwhile.
	ASSERT_TRUE(waitFor([&] { return presenter_subscribed(recorder); }, 15s));
	const std::int64_t before_guest = livekit::engine_testing::outstandingHandles();

	{
		Recorder guest_recorder;
		livekit::Room guest;
		ASSERT_TRUE(connectWith(guest, guest_recorder, stack.url, stack.token("guest"), joinOptions()))
			<< logText();
		ASSERT_TRUE(waitFor([&] { return recorder.has("connected guest"); }, 15s));
		guest.setDelegate(nullptr);
		guest.disconnect(livekit::DisconnectReason::ClientInitiated);
	}
	ASSERT_TRUE(waitFor([&] { return recorder.has("disconnected guest"); }, 15s)) << logText();
	EXPECT_TRUE(room.remoteParticipant("guest").expired());
	const std::int64_t after_guest = livekit::engine_testing::outstandingHandles();
	EXPECT_EQ(after_guest, before_guest);

	Recorder fresh_recorder;
	livekit::Room fresh;
	ASSERT_TRUE(connectWith(fresh, fresh_recorder, stack.url, stack.token("second"), joinOptions())) << logText();
	ASSERT_TRUE(waitFor([&] { return presenter_subscribed(fresh_recorder); }, 15s));
	// Each room now also holds the other viewer, one participant handle.
	ASSERT_TRUE(waitFor(
		[&] { return recorder.has("connected second") && !fresh.remoteParticipant("viewer").expired(); }, 15s));
	const std::int64_t each = after_guest + 1;
	EXPECT_TRUE(waitFor([&] { return livekit::engine_testing::outstandingHandles() == 2 * each; }, 5s))
		<< livekit::engine_testing::outstandingHandles() - each
		<< " handles in the room that never saw the guest, " << each << " in the one that did";
	EXPECT_TRUE(fresh.remoteParticipant("guest").expired());
	fresh.setDelegate(nullptr);
	room.setDelegate(nullptr);
}

std::size_t unknownHandleWarnings()
{
	std::size_t n = 0;
	for (const auto &line : capturedLog().take())
		n += line.second.find("Attempted to drop unknown FFI handle") != std::string::npos;
	return n;
}

// The engine, as it closes a room, drops once more every track handle it
// handed out there, and warns of each one its owner had dropped already: the
// subscribed tracks of guests who left. LiveKit's Python SDK on the same
// engine logs the same lines for the same steps
// (tests/livekit/handle_warnings.py). The presenter, still there, is the
// control: its tracks are the room's to drop and draw no warning.
TEST_F(EngineRoom, TheEngineWarnsAtTheLeaveOfTheTracksOfGuestsWhoLeft)
{
	startStack({presenter(), {{"identity", "guest"}, {"name", "Guest"}, {"room", "studio"}}});
	const auto subscribed = [](Recorder &r, const std::string &who) {
		return r.has("subscribed " + who + " camera") && r.has("subscribed " + who + " microphone");
	};
	{
		Recorder recorder;
		livekit::Room room;
		ASSERT_TRUE(join(room, recorder)) << logText();
		ASSERT_TRUE(waitFor([&] { return subscribed(recorder, "presenter") && subscribed(recorder, "guest"); },
				    15s));
		nlohmann::json result;
		std::string error;
		ASSERT_TRUE(stack.command("guest", "leave", &result, &error)) << error;
		ASSERT_TRUE(waitFor([&] { return recorder.has("disconnected guest"); }, 15s)) << logText();
		room.setDelegate(nullptr);
		std::size_t before = unknownHandleWarnings();
		EXPECT_EQ(before, 0u) << "a warning before the room was left";
		room.disconnect(livekit::DisconnectReason::ClientInitiated);
	}
	std::size_t warnings = 0;
	// The engine's log comes in batches, at least once a second.
	EXPECT_TRUE(waitFor([&] { return (warnings += unknownHandleWarnings()) >= 2; }, 10s)) << warnings;
	livekit::shutdown();
	warnings += unknownHandleWarnings();
	EXPECT_EQ(warnings, 2u) << "one a subscribed track of the guest who left";
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), 0);
}

TEST_F(EngineRoom, TwentyJoinCyclesLeaveNoThreadOrHandleBehind)
{
	startStack({presenter()});
	int threads_after_first = 0;
	for (int cycle = 0; cycle < 20; cycle++) {
		Recorder recorder;
		livekit::Room room;
		ASSERT_TRUE(join(room, recorder)) << "cycle " << cycle;
		std::atomic<int> frames{0};
		room.setOnVideoFrameCallback("presenter", livekit_test::sidOf(room, "presenter", "camera"),
					     [&](const livekit::VideoFrame &, std::int64_t) { frames++; }, {});
		ASSERT_TRUE(waitFor([&] { return frames.load() > 0; }, 10s)) << "cycle " << cycle;
		room.setDelegate(nullptr);
		room.disconnect(livekit::DisconnectReason::ClientInitiated);
		if (cycle == 0) {
			room.clearOnVideoFrameCallback("presenter", livekit_test::sidOf(room, "presenter", "camera"));
		}
		// The rest leave the callback for ~Room to clear.
		if (cycle == 0) {
			std::this_thread::sleep_for(1s);
			threads_after_first = threadCount();
		}
	}
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), 0);
	// The engine's runtime threads stay; the backend's come and go with rooms.
	std::this_thread::sleep_for(1s);
	EXPECT_LE(threadCount(), threads_after_first + 2) << "after the first cycle: " << threads_after_first;
}

} // namespace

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

// Every frame buffer the engine hands over is dropped: the ones a callback
// saw, the ones still queued when the stream goes, and the ones that arrive
// for a stream already let go. Counted as the backend counts engine handles.
TEST(EngineStream, NoFrameBufferOutlivesItsStream)
{
	const std::int64_t before = livekit::engine_testing::outstandingHandles();
	std::vector<std::uint8_t> picture(4 * 4 * 4, 0x80);
	std::mutex mutex;
	std::condition_variable changed;
	bool in_callback = false;
	bool release = false;
	std::atomic<int> calls{0};
	std::shared_ptr<void> stream =
		livekit::engine_testing::openVideoStream(91, 8, [&](const livekit::VideoFrame &, std::int64_t) {
			calls++;
			std::unique_lock<std::mutex> lock(mutex);
			in_callback = true;
			changed.notify_all();
			changed.wait_for(lock, 10s, [&] { return release; });
		});
	std::uint64_t buffer = 9100;
	const auto deliver = [&](std::uint64_t stream_handle) {
		livekit::engine_testing::deliverEvent(livekit::engine_testing::videoFrameEvent(
			stream_handle, ++buffer, picture.data(), 4, 4, static_cast<std::int64_t>(buffer)));
	};

	// One frame in the callback, three queued behind it.
	for (int i = 0; i < 4; i++)
		deliver(91);
	{
		std::unique_lock<std::mutex> lock(mutex);
		ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return in_callback; }));
	}
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), before + 4);

	// Let go while the callback runs: the stream's end waits for it.
	std::thread letting_go([&] { stream.reset(); });
	std::this_thread::sleep_for(100ms);
	{
		std::lock_guard<std::mutex> lock(mutex);
		release = true;
	}
	changed.notify_all();
	letting_go.join();
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), before) << calls.load() << " frames seen";

	// Late frames for the stream that went, and for one never opened.
	deliver(91);
	deliver(92);
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), before);
	EXPECT_GE(calls.load(), 1);
}

// Without the engine OBS still loads the module; the join says why it fails.
struct MissingEngine {
	const char *name;
	const char *content; // of a file named liblivekit_ffi.so; null for none
};

void PrintTo(const MissingEngine &c, std::ostream *os)
{
	*os << c.name;
}

class NoEngine : public ::testing::TestWithParam<MissingEngine> {};

TEST_P(NoEngine, JoinFailsWithALogLine)
{
	if (livekit::engine_testing::loadTried())
		GTEST_SKIP() << "the engine was loaded earlier in this process; run this case alone (ctest does)";
	char folder[] = "/tmp/nerla-no-engine-XXXXXX";
	ASSERT_TRUE(mkdtemp(folder));
	std::string library = std::string(folder) + "/liblivekit_ffi.so";
	if (GetParam().content)
		std::ofstream(library) << GetParam().content;
	livekit::engine_testing::setSearchFolders({folder});
	EXPECT_FALSE(livekit::initialize(livekit::LogLevel::Warn));
	{
		livekit::Room room;
		EXPECT_FALSE(room.connect("ws://127.0.0.1:9", "token", {}));
	}
	livekit::shutdown();
	EXPECT_TRUE(logged("livekit: LiveKit engine not available", 100)) << logText();
	EXPECT_TRUE(logged("livekit: cannot join", 100)) << logText();
	EXPECT_FALSE(livekit::engine_testing::loadError().empty());
	unlink(library.c_str());
	rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoEngine,
			 ::testing::Values(MissingEngine{"Absent", nullptr}, MissingEngine{"NotALibrary", "not ELF"}),
			 [](const auto &info) { return std::string(info.param.name); });

namespace {

// Passes each connection on to the server only after a delay: signalling
// that answers after the backend has stopped waiting for the join.
class SlowDoor {
public:
	SlowDoor(const std::string &to_url, std::chrono::milliseconds delay) : delay_(delay)
	{
		// ws://host:port
		const std::string rest = to_url.substr(to_url.find("//") + 2);
		to_host_ = rest.substr(0, rest.find(':'));
		to_port_ = std::stoi(rest.substr(rest.find(':') + 1));
		listener_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		listen(listener_, 16);
		socklen_t len = sizeof(addr);
		getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
		url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
		thread_ = std::thread([this] { run(); });
	}
	~SlowDoor()
	{
		stop_ = true;
		shutdown(listener_, SHUT_RDWR);
		close(listener_);
		thread_.join();
		for (auto &pump : pumps_)
			pump.join();
	}
	std::string url;

private:
	void run()
	{
		while (!stop_) {
			int client = accept(listener_, nullptr, nullptr);
			if (client < 0)
				return;
			pumps_.emplace_back([this, client] { pass(client); });
		}
	}
	void pass(int client)
	{
		const auto until = std::chrono::steady_clock::now() + delay_;
		while (!stop_ && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(50ms);
		int server = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(static_cast<uint16_t>(to_port_));
		inet_pton(AF_INET, to_host_.c_str(), &addr.sin_addr);
		if (stop_ || connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
			close(server);
			close(client);
			return;
		}
		pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
		char buffer[16384];
		while (!stop_ && poll(fds, 2, 100) >= 0) {
			bool closed = false;
			for (int i = 0; i < 2; i++) {
				if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
					continue;
				ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
				if (n <= 0 || write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n)
					closed = true;
			}
			if (closed)
				break;
		}
		close(server);
		close(client);
	}
	std::chrono::milliseconds delay_;
	std::string to_host_;
	int to_port_ = 0;
	int listener_ = -1;
	std::atomic<bool> stop_{false};
	std::thread thread_;
	std::vector<std::thread> pumps_;
};

// A join whose answer comes after the backend stopped waiting is finished
// and left: the engine does not panic over it, and later joins work.
TEST_F(EngineRoom, AJoinAnsweredLateIsFinishedAndTheEngineGoesOn)
{
	startStack({presenter()});
	// Signalling answers within the engine's own time-out, after the
	// backend's shortened wait.
	SlowDoor door(stack.url, 2500ms);
	livekit::engine_testing::setJoinWait(1s);
	{
		Recorder recorder;
		livekit::Room room;
		EXPECT_FALSE(connectWith(room, recorder, door.url, stack.token("viewer"), joinOptions()));
	}
	livekit::engine_testing::setJoinWait(15s);
	ASSERT_TRUE(waitFor([&] { return logged("a join that answered after its time-out was finished"); }, 30s))
		<< logText();
	// Past the engine's 15 s for a room without its event request.
	std::this_thread::sleep_for(17s);
	EXPECT_FALSE(livekit::engine_testing::panicked()) << logText();
	EXPECT_FALSE(livekit::unusable());
	Recorder recorder;
	livekit::Room later;
	EXPECT_TRUE(join(later, recorder)) << logText();
	later.disconnect(livekit::DisconnectReason::ClientInitiated);
}

struct StateRecorder : Recorder {
	void onConnectionStateChanged(livekit::Room &, const livekit::ConnectionStateChangedEvent &e) override
	{
		add("state " + std::to_string(static_cast<int>(e.state)));
	}
};

// The engine's panic ends its rooms and later joins, and is logged; this
// process (OBS) goes on. Last in the file: the engine stays failed for the
// rest of the process.
class Panic : public EngineRoom, public ::testing::WithParamInterface<int> {};

TEST_P(Panic, FailsTheRoomsAndLaterJoinsButNotTheProcess)
{
	startStack({presenter()});
	{
		StateRecorder recorder;
		livekit::Room room;
		ASSERT_TRUE(join(room, recorder)) << logText();
		ASSERT_TRUE(waitFor([&] { return recorder.has("subscribed presenter camera"); }, 10s));
		livekit::engine_testing::deliverEvent(livekit::engine_testing::panicEvent("test panic"));
		ASSERT_TRUE(waitFor([&] { return recorder.has("room disconnected"); }, 5s));
		EXPECT_LT(recorder.index("state 0"), recorder.index("room disconnected"));
		EXPECT_TRUE(logged("livekit: the engine failed and stops every room: test panic", 100)) << logText();

		livekit::Room second;
		EXPECT_FALSE(second.connect(stack.url, stack.token("viewer"), joinOptions()));
		EXPECT_TRUE(logged("the engine has failed earlier", 100)) << logText();
		EXPECT_TRUE(livekit::unusable());
		room.setDelegate(nullptr);
	}
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engine, Panic, ::testing::Values(0), [](const auto &) { return std::string("Once"); });

} // namespace
