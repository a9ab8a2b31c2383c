// Every engine handle the backend is handed is dropped once: by a guest who
// leaves, by rooms that come and go, by streams and their queued frames;
// and the engine's own warnings at a leave.
#include "engine-room.h"

#include <livekit/engine_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

using namespace livekit_test;

namespace engine_test {
namespace {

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

} // namespace
} // namespace engine_test
