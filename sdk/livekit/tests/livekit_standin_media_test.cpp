// Frame delivery: media threads, zero-copy hand-over, bounded queues, clear
// and teardown, and the generators' output.
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>

using namespace livekit;
using namespace livekit_test;
namespace lkt = livekit::testing;

namespace {

// The fixture tests run against an in-process server that holds one room, where alice publishes a
// camera and a mic, and real Room objects join it by URL. Frames enter through the server, by a
// push from the test thread or by a generator, and come out in callbacks on other threads. What
// callbacks record is therefore guarded by a mutex or an atomic, or handed over through a promise,
// and the tests wait with eventually() or a future before checking. To hold a callback in a known
// state, tests park it on a promise that they release later. Absence of a frame is often shown by
// pushing something else afterwards and waiting for that to arrive.
class MediaTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The server state is global to the process, so it is reset before as well as after each
		// test; otherwise rooms and delivery counts of one test could reach the next.
		lkt::resetServer();
		server = lkt::registerRoom(roomConfig(url));
		server->addParticipant("alice", "Alice");
		server->publishTrack("alice", TrackKind::KIND_VIDEO, "camera");
		server->publishTrack("alice", TrackKind::KIND_AUDIO, "mic");
	}
	void TearDown() override { lkt::resetServer(); }

	static VideoFrame smallFrame()
	{
		// RGBA takes 4 bytes a pixel, so 4 x 2 pixels need exactly 32 bytes. They stay zero
		// because the tests using this frame look at timestamps, counts and addresses, not at
		// pixels.
		return VideoFrame(4, 2, VideoBufferType::RGBA, std::vector<std::uint8_t>(32));
	}

	const std::string url = "wss://media.test";
	std::shared_ptr<lkt::ServerRoom> server;
};

TEST_F(MediaTest, PushedFramesReachEveryClientUncopiedOnAThreadPerTrack)
{
	struct Seen {
		std::mutex mutex;
		std::vector<const std::uint8_t *> buffers;
		std::vector<std::int64_t> timestamps;
		// A set keeps one entry per distinct thread, so a size of 1 after three frames means that
		// they all ran on the same thread.
		std::set<std::thread::id> threads;
	};
	// Declared before the rooms on purpose. Locals are destroyed in reverse order, so the rooms go
	// first and no callback can still be writing here when these are destroyed.
	Seen first_seen, second_seen;
	// Returns a callback bound by reference to one client's Seen, so that the two clients record
	// separately and their threads and buffers can be compared.
	auto record = [](Seen &seen) {
		return [&seen](const VideoFrame &frame, std::int64_t ts) {
			std::lock_guard<std::mutex> lock(seen.mutex);
			seen.buffers.push_back(frame.data());
			seen.timestamps.push_back(ts);
			seen.threads.insert(std::this_thread::get_id());
		};
	};
	Room first, second;
	ASSERT_TRUE(first.connect(url, "token", RoomOptions{}));
	ASSERT_TRUE(second.connect(url, "token", RoomOptions{}));
	first.setOnVideoFrameCallback("alice", livekit_test::sidOf(first, "alice", "camera"), record(first_seen),
				      VideoStream::Options{});
	second.setOnVideoFrameCallback("alice", livekit_test::sidOf(second, "alice", "camera"), record(second_seen),
				       VideoStream::Options{});
	EXPECT_TRUE(server->hasVideoCallback("alice", "camera"));
	EXPECT_FALSE(server->hasAudioCallback("alice", "camera"));

	// Addresses are noted before each frame is moved into the server. They are only compared
	// later, never read through, so it does not matter that the frames may be gone by then.
	std::vector<const std::uint8_t *> pushed;
	for (std::int64_t ts = 1; ts <= 3; ++ts) {
		VideoFrame frame = smallFrame();
		pushed.push_back(frame.data());
		// The count covers both clients, hence the wait for 2 * ts: 2 after the first frame, 4
		// after the second, 6 after the third.
		server->pushVideoFrame("alice", "camera", std::move(frame), ts * 1000);
		// One at a time, so that no frame is dropped for a slow consumer.
		ASSERT_TRUE(eventually(
			[&] { return server->videoFramesDelivered() == static_cast<std::uint64_t>(2 * ts); }));
	}
	for (Seen *seen : {&first_seen, &second_seen}) {
		std::lock_guard<std::mutex> lock(seen->mutex);
		EXPECT_EQ(seen->buffers, pushed);
		EXPECT_EQ(seen->timestamps, (std::vector<std::int64_t>{1000, 2000, 3000}));
		ASSERT_EQ(seen->threads.size(), 1u);
		// Delivery must not happen inside pushVideoFrame() on the pushing thread; a slow callback
		// would then block the sender.
		EXPECT_NE(*seen->threads.begin(), std::this_thread::get_id());
	}
	EXPECT_NE(*first_seen.threads.begin(), *second_seen.threads.begin());
}

// Frame 1 has left the queue when the others arrive, so it is delivered whatever the capacity.
// With capacity 3 the queue first holds 2, 3, 4; frame 5 pushes out 2, frame 6 pushes out 3, and
// after frame 10 it holds 8, 9, 10.
struct CapacityCase {
	std::size_t capacity;
	std::vector<std::int64_t> delivered; // frames 1..10 pushed while frame 1 is in the callback
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// CapacityCase. It makes a failure name the capacity instead of dumping bytes.
void PrintTo(const CapacityCase &c, std::ostream *out)
{
	*out << "capacity " << c.capacity;
}

class CapacityTest : public MediaTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(CapacityTest, ASlowConsumerLosesTheOldestFrames)
{
	// Two-way handshake with the callback: entered tells the test that frame 1 is being handled,
	// and release lets the callback go on. Each promise can be set only once, which is why the
	// callback touches entered for ts 1 alone.
	std::promise<void> entered, release;
	std::shared_future<void> released = release.get_future().share();
	std::mutex mutex;
	std::vector<std::int64_t> delivered;
	Room room;
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	VideoStream::Options options;
	options.capacity = GetParam().capacity;
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const VideoFrame &, std::int64_t ts) {
			{
				// The lock ends with this inner block, so the callback does not hold it while
				// parked below.
				std::lock_guard<std::mutex> lock(mutex);
				delivered.push_back(ts);
			}
			if (ts == 1) {
				entered.set_value();
				released.wait();
			}
		},
		options);
	server->pushVideoFrame("alice", "camera", smallFrame(), 1);
	// Without this wait frame 1 might still be queued when the later frames arrive, and a small
	// queue would drop it as the oldest.
	ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
	for (std::int64_t ts = 2; ts <= 10; ++ts)
		server->pushVideoFrame("alice", "camera", smallFrame(), ts);
	// Released only after all ten frames are pushed, so what is left in the queue depends on the
	// capacity alone and not on timing.
	release.set_value();
	const auto &expected = GetParam().delivered;
	ASSERT_TRUE(eventually([&] { return server->videoFramesDelivered() == expected.size(); }));
	std::lock_guard<std::mutex> lock(mutex);
	EXPECT_EQ(delivered, expected);
}

// Capacity 0 expects the same result as 3, so zero means neither an unlimited queue nor one that
// drops everything. Capacity 20 has room for all nine waiting frames, so nothing is lost.
INSTANTIATE_TEST_SUITE_P(Cases, CapacityTest,
			 ::testing::Values(CapacityCase{1, {1, 10}}, CapacityCase{3, {1, 8, 9, 10}},
					   CapacityCase{0, {1, 8, 9, 10}},
					   CapacityCase{20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}));

// A stream gets the format it asks for; RGBA, the sources' own, uncopied.
struct FormatCase {
	VideoBufferType format;
	// The leading bytes to compare, not always one pixel: the RGB24 case lists two pixels and the
	// I420 case the whole frame.
	std::vector<std::uint8_t> first_pixel; // of a 2x2 frame, pixel 0 = RGBA 10 20 30 255
	// Size of the whole 2x2 frame: 4 * 4 = 16 bytes for the four-byte formats, 4 * 3 = 12 for
	// RGB24, and 4 + 1 + 1 = 6 for I420, whose four pixels share one U and one V.
	std::size_t size;
};

class FormatTest : public MediaTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, StreamsGetTheFormatTheyAskFor)
{
	Room room;
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	std::promise<VideoFrame> got;
	std::atomic<bool> once{false};
	const std::uint8_t *pushed_data = nullptr;
	const std::uint8_t *got_data = nullptr;
	VideoStream::Options options;
	options.format = GetParam().format;
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const VideoFrame &frame, std::int64_t) {
			// A promise throws if it is set twice, so only the first call may go past this point.
			if (once.exchange(true))
				return;
			// The address of the stream's own buffer has to be taken here, since the frame handed
			// to the promise below is a copy with an address of its own.
			got_data = frame.data();
			// The bytes are copied so that the test thread can look at them after the callback has
			// returned, without relying on how long the delivered frame lives.
			got.set_value(
				VideoFrame(frame.width(), frame.height(), frame.type(),
					   std::vector<std::uint8_t>(frame.data(), frame.data() + frame.dataSize())));
		},
		options);
	std::vector<std::uint8_t> rgba = {10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255};
	VideoFrame frame(2, 2, VideoBufferType::RGBA, rgba);
	// Taken before the move and from the frame, not from rgba: the vector was passed as an lvalue,
	// so the frame has its own buffer.
	pushed_data = frame.data();
	server->pushVideoFrame("alice", "camera", std::move(frame), 1);
	auto future = got.get_future();
	ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
	VideoFrame out = future.get();
	EXPECT_EQ(out.type(), GetParam().format);
	ASSERT_EQ(out.dataSize(), GetParam().size);
	std::vector<std::uint8_t> first(out.data(), out.data() + GetParam().first_pixel.size());
	EXPECT_EQ(first, GetParam().first_pixel);
	// Checks both directions: RGBA must arrive in the very buffer that was pushed, while each
	// converted format must arrive in a different one.
	EXPECT_EQ(got_data == pushed_data, GetParam().format == VideoBufferType::RGBA);
}

// The I420 values follow from the limited-range formulas for RGB 10 20 30: Y = 16 + 2.57 + 10.08 +
// 2.94 = 31.59, rounded to 32; U = 128 - 1.48 - 5.82 + 13.17 = 133.87, so 134; V = 128 + 4.39 -
// 7.36 - 2.13 = 122.90, so 123.
INSTANTIATE_TEST_SUITE_P(Cases, FormatTest,
			 ::testing::Values(FormatCase{VideoBufferType::RGBA, {10, 20, 30, 255}, 16},
					   FormatCase{VideoBufferType::BGRA, {30, 20, 10, 255}, 16},
					   FormatCase{VideoBufferType::ARGB, {255, 10, 20, 30}, 16},
					   FormatCase{VideoBufferType::ABGR, {255, 30, 20, 10}, 16},
					   FormatCase{VideoBufferType::RGB24, {10, 20, 30, 10, 20, 30}, 12},
					   // BT.601: Y 32 for each pixel, then one U (134) and one V (123).
					   FormatCase{VideoBufferType::I420, {32, 32, 32, 32, 134, 123}, 6}),
			 [](const auto &info) { return std::to_string(static_cast<int>(info.param.format)); });

TEST_F(MediaTest, ClearWaitsForTheRunningCallbackAndNoneStartsAfterIt)
{
	std::promise<void> entered, release;
	std::shared_future<void> released = release.get_future().share();
	// running is raised on entry and lowered on exit, so it is nonzero exactly while a callback is
	// executing; calls only grows and counts every start.
	std::atomic<int> running{0}, calls{0};
	Room room;
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const VideoFrame &, std::int64_t ts) {
			++running;
			++calls;
			if (ts == 1) {
				entered.set_value();
				released.wait();
			}
			--running;
		},
		VideoStream::Options{});
	server->pushVideoFrame("alice", "camera", smallFrame(), 1);
	ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
	server->pushVideoFrame("alice", "camera", smallFrame(), 2); // queued behind

	// Starts at -1 so that a clear that never finished cannot pass for one that found no callback
	// running.
	std::atomic<int> running_after_clear{-1};
	EXPECT_FALSE(returnedWhileHeld(
		[&] {
			room.clearOnVideoFrameCallback("alice", livekit_test::sidOf(room, "alice", "camera"));
			// Read right after the clear returns, on the same thread. A 0 shows that the callback
			// had left by then, not merely that it left some time later.
			running_after_clear = running.load();
		},
		[&] { release.set_value(); }));
	EXPECT_EQ(running_after_clear, 0);
	EXPECT_FALSE(server->hasVideoCallback("alice", "camera"));
	// Together with frame 2, still queued at the clear, this covers both ways a late call could
	// happen; the final count of 1 rules out both.
	server->pushVideoFrame("alice", "camera", smallFrame(), 3);
	// A callback on another track shows that pushes are being processed.
	std::atomic<int> audio_calls{0};
	room.setOnAudioFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "mic"), [&](const AudioFrame &) { ++audio_calls; },
		AudioStream::Options{});
	// 480 mono samples at 48000 Hz make one 10 ms frame.
	server->pushAudioFrame("alice", "mic", AudioFrame(std::vector<std::int16_t>(480), 48000, 1, 480));
	ASSERT_TRUE(eventually([&] { return audio_calls == 1; }));
	EXPECT_EQ(calls, 1);
	// Clearing what is not installed returns at once.
	room.clearOnVideoFrameCallback("alice", livekit_test::sidOf(room, "alice", "camera"));
	room.clearOnVideoFrameCallback("nobody", livekit_test::sidOf(room, "nobody", "nothing"));
}

TEST_F(MediaTest, ACallbackMayClearAnotherTracksCallback)
{
	Room room;
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	std::atomic<int> audio_calls{0};
	std::atomic<bool> cleared{false};
	room.setOnAudioFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "mic"), [&](const AudioFrame &) { ++audio_calls; },
		AudioStream::Options{});
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const VideoFrame &, std::int64_t) {
			// Runs on the video track's thread. The clear has to wait for the audio callback only;
			// waiting for every callback of the room would include the one making this call and
			// never end.
			room.clearOnAudioFrameCallback("alice", livekit_test::sidOf(room, "alice", "mic"));
			// Set after the clear, so seeing it true proves that the call returned instead of
			// deadlocking.
			cleared = true;
		},
		VideoStream::Options{});
	server->pushVideoFrame("alice", "camera", smallFrame(), 1);
	ASSERT_TRUE(eventually([&] { return cleared.load(); }));
	EXPECT_FALSE(server->hasAudioCallback("alice", "mic"));
	EXPECT_TRUE(server->hasVideoCallback("alice", "camera"));
	server->pushAudioFrame("alice", "mic", AudioFrame(std::vector<std::int16_t>(480), 48000, 1, 480));
	// Runs the callback a second time, which clears the audio callback again when it is already
	// gone; that must return as well, or the count would not reach 2.
	server->pushVideoFrame("alice", "camera", smallFrame(), 2);
	ASSERT_TRUE(eventually([&] { return server->videoFramesDelivered() == 2; }));
	EXPECT_EQ(audio_calls, 0);
}

TEST_F(MediaTest, DestroyingARoomWaitsForItsRunningCallbacks)
{
	std::promise<void> entered, release;
	std::shared_future<void> released = release.get_future().share();
	std::atomic<bool> finished{false};
	// Held by pointer so that the room can be destroyed at a chosen moment, while its callback is
	// parked.
	auto room = std::make_unique<Room>();
	ASSERT_TRUE(room->connect(url, "token", RoomOptions{}));
	room->setOnAudioFrameCallback(
		"alice", livekit_test::sidOf(*room, "alice", "mic"),
		[&](const AudioFrame &) {
			entered.set_value();
			released.wait();
			// Last statement of the callback, so it stands for the callback having run to its end.
			finished = true;
		},
		AudioStream::Options{});
	// 960 samples are two channels of 480 each; the last argument counts samples per channel.
	server->pushAudioFrame("alice", "mic", AudioFrame(std::vector<std::int16_t>(960), 48000, 2, 480));
	ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
	std::atomic<bool> finished_first{false};
	EXPECT_FALSE(returnedWhileHeld(
		[&] {
			room.reset();
			// Sampled as soon as the destructor returns. If destruction did not wait, this would
			// still read false, since the callback is released only later.
			finished_first = finished.load();
		},
		[&] { release.set_value(); }));
	EXPECT_TRUE(finished_first);
	EXPECT_FALSE(server->hasAudioCallback("alice", "mic"));
}

// What ends a stream for a client, and whether the callback stays installed.
struct StopCase {
	// Also becomes the test name suffix, where GoogleTest accepts only letters, digits and
	// underscores.
	const char *label;
	// Gets both sides because some cases act on the server and others on the client.
	std::function<void(lkt::ServerRoom &, Room &)> stop;
};

void PrintTo(const StopCase &c, std::ostream *out)
{
	*out << c.label;
}

class StopTest : public MediaTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, NoFrameIsDeliveredAfterwards)
{
	Room room, witness;
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	std::atomic<int> calls{0}, witness_calls{0};
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const VideoFrame &, std::int64_t) { ++calls; }, VideoStream::Options{});
	server->pushVideoFrame("alice", "camera", smallFrame(), 1);
	// Delivery must be seen to work before the stop; otherwise a count that never rises would
	// prove nothing.
	ASSERT_TRUE(eventually([&] { return calls == 1; }));

	GetParam().stop(*server, room);
	// A client joined afterwards gets frames of a track that the room has.
	ASSERT_TRUE(witness.connect(url, "token", RoomOptions{}));
	server->publishTrack("alice", TrackKind::KIND_VIDEO, "screen");
	VideoStream::Options options;
	// Four frames are pushed in a burst, so the queue must hold them all. Were one dropped,
	// witness_calls could not reach 4 and the wait would fail.
	options.capacity = 10;
	witness.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(witness, "alice", "screen"),
		[&](const VideoFrame &, std::int64_t) { ++witness_calls; }, options);
	for (std::int64_t ts = 2; ts < 6; ++ts) {
		// The camera frame goes first in each pair, so once the witness has all four screen
		// frames, every camera frame has been pushed too.
		server->pushVideoFrame("alice", "camera", smallFrame(), ts);
		server->pushVideoFrame("alice", "screen", smallFrame(), ts);
	}
	ASSERT_TRUE(eventually([&] { return witness_calls == 4; }));
	EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopTest,
			 ::testing::Values(StopCase{"disconnect",
						    [](lkt::ServerRoom &, Room &room) {
							    room.disconnect(DisconnectReason::ClientInitiated);
						    }},
					   StopCase{"end_room",
						    [](lkt::ServerRoom &server, Room &) {
							    server.endRoom();
						    }},
					   StopCase{"clear",
						    [](lkt::ServerRoom &, Room &room) {
							    room.clearOnVideoFrameCallback(
								    "alice",
								    livekit_test::sidOf(room, "alice", "camera"));
						    }}),
			 [](const auto &info) { return std::string(info.param.label); });

TEST_F(MediaTest, UnpublishingStopsTheTracksFrames)
{
	Room room;
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	std::atomic<int> calls{0}, audio_calls{0};
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const VideoFrame &, std::int64_t) { ++calls; }, VideoStream::Options{});
	room.setOnAudioFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "mic"), [&](const AudioFrame &) { ++audio_calls; },
		AudioStream::Options{});
	server->startTestPattern("alice", "camera", 16, 8, 200);
	// Unpublishing happens while the generator is running, so this also covers a track that goes
	// away under its own frame source.
	ASSERT_TRUE(eventually([&] { return calls > 3; }));
	server->unpublishTrack("alice", "camera");
	// Read after unpublishTrack() returns, so frames delivered up to then are already counted and
	// only a callback still in progress can add to it.
	int at_unpublish = calls;
	server->pushVideoFrame("alice", "camera", smallFrame(), 1000000);
	server->pushAudioFrame("alice", "mic", AudioFrame(std::vector<std::int16_t>(480), 48000, 1, 480));
	// The mic track is untouched, so its frame arriving shows that the room still works and only
	// the camera went silent.
	ASSERT_TRUE(eventually([&] { return audio_calls == 1; }));
	EXPECT_LE(calls, at_unpublish + 1); // one callback may have been running
}

TEST_F(MediaTest, MutedTracksSendNothingUntilUnmuted)
{
	Room room;
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	std::atomic<int> calls{0};
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const VideoFrame &, std::int64_t) { ++calls; }, VideoStream::Options{});
	server->setTrackMuted("alice", "camera", true);
	// Must be dropped, not kept back: if it were sent on unmuting, both counts below would go to
	// 2.
	server->pushVideoFrame("alice", "camera", smallFrame(), 1);
	server->setTrackMuted("alice", "camera", false);
	server->pushVideoFrame("alice", "camera", smallFrame(), 2);
	ASSERT_TRUE(eventually([&] { return calls == 1; }));
	EXPECT_EQ(server->videoFramesDelivered(), 1u);
}

TEST_F(MediaTest, TestPatternShowsTheDocumentedBarsMovingOneColumnAFrame)
{
	constexpr int width = 40, height = 6, fps = 100;
	std::mutex mutex;
	std::vector<std::int64_t> timestamps;
	std::vector<std::string> faults;
	Room room;
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const VideoFrame &frame, std::int64_t ts) {
			std::lock_guard<std::mutex> lock(mutex);
			timestamps.push_back(ts);
			// The shape is checked before any pixel, because the loops below compute offsets from
			// the expected size and would read outside a smaller buffer.
			if (frame.width() != width || frame.height() != height ||
			    frame.type() != VideoBufferType::RGBA ||
			    frame.dataSize() != static_cast<std::size_t>(width * height * 4)) {
				faults.push_back("bad frame shape");
				return;
			}
			// Timestamps are in microseconds, so at 100 fps a timestamp of 70000 gives 70000 * 100
			// / 1000000 = frame 7. Taking the number from the timestamp keeps the check right even
			// when the queue drops frames.
			auto n = static_cast<std::uint64_t>(ts * fps / 1000000);
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x) {
					const std::uint8_t *p = frame.data() + (y * width + x) * 4;
					// Packs the bytes with red highest and alpha lowest, the layout of
					// testPatternColour(), independent of the machine's byte order.
					std::uint32_t got = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
							    std::uint32_t(p[2]) << 8 | p[3];
					if (got != lkt::testPatternColour(x, width, n))
						faults.push_back("frame " + std::to_string(n) + " x " +
								 std::to_string(x));
				}
		},
		VideoStream::Options{});
	server->startTestPattern("alice", "camera", width, height, fps);
	ASSERT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> lock(mutex);
		return timestamps.size() >= 10;
	}));
	server->stopGenerator("alice", "camera");
	// The clear waits for a running callback and none starts after it, so faults and timestamps
	// can be read below without the mutex.
	room.clearOnVideoFrameCallback("alice", livekit_test::sidOf(room, "alice", "camera"));
	// The streamed message is evaluated only when the check fails, so front() is not called on an
	// empty vector.
	EXPECT_TRUE(faults.empty()) << faults.front();
	// Only a rising order is required, not even steps, since a slow callback may miss frames.
	for (std::size_t i = 1; i < timestamps.size(); ++i)
		EXPECT_LT(timestamps[i - 1], timestamps[i]);
}

TEST(TestPatternColour, EightBarsInTheDocumentedOrderShiftedByTheFrameNumber)
{
	// Colours are written as 0xRRGGBBAA. At a width of 80 each bar covers 10 columns, so the loop
	// tests the first and the last column of each.
	const std::uint32_t bars[8] = {0xFFFFFFFF, 0xFFFF00FF, 0x00FFFFFF, 0x00FF00FF,
				       0xFF00FFFF, 0xFF0000FF, 0x0000FFFF, 0x000000FF};
	for (int bar = 0; bar < 8; ++bar) {
		EXPECT_EQ(lkt::testPatternColour(bar * 10, 80, 0), bars[bar]);
		EXPECT_EQ(lkt::testPatternColour(bar * 10 + 9, 80, 0), bars[bar]);
		// Frame n shows at column x what frame 0 showed at column x + n.
		EXPECT_EQ(lkt::testPatternColour(bar * 10, 80, 3), lkt::testPatternColour(bar * 10 + 3, 80, 0));
	}
	// Column 79 moved by one is 80, which wraps to column 0 in the white bar. A shift by the full
	// width, as in the next check, changes nothing.
	EXPECT_EQ(lkt::testPatternColour(79, 80, 1), bars[0]); // wraps around
	EXPECT_EQ(lkt::testPatternColour(5, 80, 80), lkt::testPatternColour(5, 80, 0));
	VideoFrame frame = lkt::makeTestPatternFrame(80, 2, 3);
	ASSERT_EQ(frame.dataSize(), 80u * 2 * 4);
	// Column 79 in frame 3 shows what frame 0 had at 82 mod 80 = 2, inside the white bar.
	// Unshifted it would be black, with a red byte of 0.
	EXPECT_EQ(frame.data()[4 * 79 + 0], 0xFF); // frame 3, last column: white again
}

struct ToneCase {
	int channels;
	int sample_rate;
};

void PrintTo(const ToneCase &c, std::ostream *out)
{
	*out << c.channels << " channels at " << c.sample_rate;
}

class ToneTest : public MediaTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(ToneTest, ASineOfTenMillisecondFramesAtAboutMinusTwelveDecibels)
{
	const auto c = GetParam();
	std::mutex mutex;
	std::vector<AudioFrame> frames;
	Room room;
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	room.setOnAudioFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "mic"),
		[&](const AudioFrame &frame) {
			std::lock_guard<std::mutex> lock(mutex);
			// Stores a copy, because the samples are examined after the callback has returned.
			frames.push_back(frame);
		},
		AudioStream::Options{});
	server->startTone("alice", "mic", 1000.0, c.channels, c.sample_rate);
	ASSERT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> lock(mutex);
		return frames.size() >= 5;
	}));
	// Stops delivery before frames is read without the lock; a push_back during the loop below
	// would invalidate its iterators.
	room.clearOnAudioFrameCallback("alice", livekit_test::sidOf(room, "alice", "mic"));
	int peak = 0;
	for (const auto &frame : frames) {
		EXPECT_EQ(frame.sampleRate(), c.sample_rate);
		EXPECT_EQ(frame.numChannels(), c.channels);
		// A hundredth of a second of samples: 480 at 48000 Hz and 441 at 44100 Hz.
		EXPECT_EQ(frame.samplesPerChannel(), c.sample_rate / 100);
		ASSERT_EQ(frame.data().size(), static_cast<std::size_t>(frame.samplesPerChannel() * c.channels));
		for (std::size_t i = 0; i < frame.data().size(); ++i) {
			// Widened to int first, since the absolute value of -32768 does not fit in 16 bits.
			peak = std::max(peak, std::abs(int(frame.data()[i])));
			// Stereo samples are interleaved, so each odd index is the second channel and must
			// equal the sample just before it.
			if (c.channels == 2 && i % 2 == 1)
				EXPECT_EQ(frame.data()[i], frame.data()[i - 1]);
		}
	}
	// Relative to the 16-bit full scale: a peak of 8231 gives about -12 dB, and the tolerance
	// allows roughly 7770 to 8720. Silence gives minus infinity and fails.
	double dbfs = 20.0 * std::log10(peak / 32768.0);
	EXPECT_NEAR(dbfs, -12.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToneTest,
			 ::testing::Values(ToneCase{1, 48000}, ToneCase{2, 48000}, ToneCase{2, 44100}));

TEST_F(MediaTest, OneGeneratedFrameIsSharedByEveryStream)
{
	std::mutex mutex;
	// Groups the buffer addresses by timestamp. Two clients given separate copies of one frame
	// would leave two addresses under the same key.
	std::map<std::int64_t, std::set<const std::uint8_t *>> buffers;
	// Both rooms get this same callback and write to one map from different threads, hence the
	// mutex.
	auto record = [&](const VideoFrame &frame, std::int64_t ts) {
		std::lock_guard<std::mutex> lock(mutex);
		buffers[ts].insert(frame.data());
	};
	Room first, second;
	ASSERT_TRUE(first.connect(url, "token", RoomOptions{}));
	ASSERT_TRUE(second.connect(url, "token", RoomOptions{}));
	VideoStream::Options options;
	// Large enough that neither client should drop frames in this short run; a frame seen by one
	// client alone would leave one address and prove no sharing.
	options.capacity = 100;
	first.setOnVideoFrameCallback("alice", livekit_test::sidOf(first, "alice", "camera"), record, options);
	second.setOnVideoFrameCallback("alice", livekit_test::sidOf(second, "alice", "camera"), record, options);
	server->startTestPattern("alice", "camera", 32, 32, 100);
	ASSERT_TRUE(eventually([&] { return server->videoFramesDelivered() >= 10; }));
	server->stopGenerator("alice", "camera");
	first.clearOnVideoFrameCallback("alice", livekit_test::sidOf(first, "alice", "camera"));
	second.clearOnVideoFrameCallback("alice", livekit_test::sidOf(second, "alice", "camera"));
	for (const auto &entry : buffers)
		EXPECT_EQ(entry.second.size(), 1u) << "frame at " << entry.first;
}

TEST_F(MediaTest, ShutdownStopsTheGeneratorsButRoomsStayUsable)
{
	auto room = std::make_unique<Room>();
	ASSERT_TRUE(room->connect(url, "token", RoomOptions{}));
	std::atomic<int> calls{0};
	room->setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(*room, "alice", "camera"),
		[&](const VideoFrame &, std::int64_t) { ++calls; }, VideoStream::Options{});
	server->startTestPattern("alice", "camera", 16, 16, 200);
	ASSERT_TRUE(eventually([&] { return calls > 2; }));
	// Called while the room is connected and its callback installed, and neither is set up again
	// below, so both must survive it.
	livekit::shutdown();
	int after = calls;
	std::this_thread::sleep_for(std::chrono::milliseconds(100)); // 20 frames, were it still running
	// Allows for one callback that was already under way when the count was read.
	EXPECT_LE(calls, after + 1);
	server->pushVideoFrame("alice", "camera", smallFrame(), 5);
	ASSERT_TRUE(eventually([&] { return calls > after; }));
	room.reset();
	// Read at once, without waiting, so the client must be fully gone by the time the room's
	// destructor returns.
	EXPECT_EQ(server->clientsDestroyed(), 1);
}

} // namespace
