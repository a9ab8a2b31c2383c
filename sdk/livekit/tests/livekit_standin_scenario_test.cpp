// Scenario files: what they set up, their timed events, and their faults.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <fstream>

using namespace livekit;
using namespace livekit_test;
namespace lkt = livekit::testing;

// Stands in for the host's log; the library finds it as it would libobs's.
extern "C" void blogva(int level, const char *format, va_list args)
{
	// Each line goes into one process-wide capture, whichever thread logs it, so lines from
	// earlier tests stay there until somebody takes them.
	capturedLog().add(level, format, args);
}

namespace {

// Empties the capture as it reads it. The checks below for exactly one line, or for none, count
// from the previous call.
std::vector<std::pair<int, std::string>> takeLog()
{
	return capturedLog().take();
}

// The first event waits until 300 ms so that a test can join, install its callbacks and see video
// before anything changes. The mic starts muted and is unmuted at 320 ms, which leaves 40 ms for
// audio before the room ends at 360 ms.
const char *const kScenario = R"({
  "rooms": [
    {
      "url": "wss://scenario.test",
      "name": "demo",
      "metadata": "first",
      "tokens": ["t1", "t2"],
      "join_delay_ms": 10,
      "participants": [
        {"identity": "alice", "name": "Alice", "tracks": [
          {"kind": "video", "name": "camera", "generator": {"width": 64, "height": 36, "fps": 50}},
          {"kind": "audio", "name": "mic", "muted": true, "generator": {"frequency": 440, "channels": 2}}
        ]},
        {"identity": "bob"}
      ],
      "events": [
        {"at_ms": 300, "type": "join", "identity": "carol", "name": "Carol",
         "tracks": [{"kind": "video", "name": "screen"}]},
        {"at_ms": 310, "type": "rename", "identity": "bob", "name": "Bobby"},
        {"at_ms": 320, "type": "unmute", "identity": "alice", "track": "mic"},
        {"at_ms": 330, "type": "metadata", "metadata": "second"},
        {"at_ms": 340, "type": "unpublish", "identity": "carol", "track": "screen"},
        {"at_ms": 350, "type": "leave", "identity": "carol"},
        {"at_ms": 360, "type": "end_room", "reason": 4}
      ]
    },
    {"url": "wss://refusing.test", "join_fails": true, "tokens": ["t"]}
  ]
})";

class ScenarioTest : public ::testing::Test {
protected:
	// The log is emptied after the reset, so that lines logged by the reset itself are not counted
	// either.
	void SetUp() override
	{
		lkt::resetServer();
		takeLog();
	}
	void TearDown() override { lkt::resetServer(); }
};

TEST_F(ScenarioTest, SetsUpRoomsParticipantsAndTracksThenPlaysItsEvents)
{
	// A value that success has to overwrite: an error left alone would still read "unchanged".
	std::string error = "unchanged";
	ASSERT_TRUE(lkt::loadScenario(kScenario, &error));
	EXPECT_EQ(error, "");
	auto server = lkt::findRoom("wss://scenario.test");
	ASSERT_TRUE(server);
	EXPECT_EQ(server->config().name, "demo");
	EXPECT_EQ(server->config().tokens, (std::vector<std::string>{"t1", "t2"}));
	EXPECT_EQ(server->config().join_delay, std::chrono::milliseconds(10));
	ASSERT_TRUE(lkt::findRoom("wss://refusing.test"));
	EXPECT_TRUE(lkt::findRoom("wss://refusing.test")->config().join_fails);

	// Declared before the room and so destroyed after it: the room holds a plain pointer to its
	// delegate.
	Recorder recorder;
	Room room;
	room.setDelegate(&recorder);
	// The second of the two tokens, to show that the list is searched beyond its first entry.
	ASSERT_TRUE(room.connect("wss://scenario.test", "t2", RoomOptions{}));
	EXPECT_EQ(room.metadata(), "first");
	auto alice = room.remoteParticipant("alice").lock();
	ASSERT_TRUE(alice);
	std::vector<std::string> tracks;
	for (const auto &entry : alice->trackPublications())
		tracks.push_back(entry.second->name() + (entry.second->muted() ? " muted" : ""));
	EXPECT_EQ(tracks, (std::vector<std::string>{"camera", "mic muted"}));
	EXPECT_FALSE(room.remoteParticipant("bob").expired());

	// The callbacks add the result of a comparison, 1 or 0, so a frame of the wrong size or
	// channel count is not counted and the waits below would fail.
	std::atomic<int> video{0}, audio{0};
	room.setOnVideoFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "camera"),
		[&](const VideoFrame &frame, std::int64_t) { video += frame.width() == 64 && frame.height() == 36; },
		VideoStream::Options{});
	room.setOnAudioFrameCallback(
		"alice", livekit_test::sidOf(room, "alice", "mic"),
		[&](const AudioFrame &frame) { audio += frame.numChannels() == 2; }, AudioStream::Options{});
	// Three frames at 50 fps take about 60 ms, well before the first event at 300 ms.
	ASSERT_TRUE(eventually([&] { return video > 2; }));

	ASSERT_TRUE(recorder.waitFor("room disconnected 4"));
	auto lines = recorder.lines();
	// The lines of the initial join come before this one and are not compared.
	auto first_timed = std::find(lines.begin(), lines.end(), "connected carol");
	ASSERT_NE(first_timed, lines.end());
	// Seven events make ten lines: the join of carol gives three (connected, published,
	// subscribed), the unpublish two and the other five one each. "renamed bob  -> Bobby" has two
	// spaces because bob had no name before.
	const std::vector<std::string> expected = {
		"connected carol",
		"published carol/screen",
		"", // subscribed, with a sid
		"renamed bob  -> Bobby",
		"unmuted alice/mic",
		"metadata first -> second",
		"unsubscribed carol/screen",
		"unpublished carol/screen",
		"disconnected carol",
		"room disconnected 4",
	};
	std::vector<std::string> timed(first_timed, lines.end());
	ASSERT_EQ(timed.size(), expected.size());
	// The sid is not known in advance, so only the prefix is compared and a match is blanked to
	// equal the empty entry above. A line that does not match stays whole and shows up in the
	// failure. The size check before this keeps index 2 in range.
	timed[2] = timed[2].rfind("subscribed carol/screen/", 0) == 0 ? "" : timed[2];
	EXPECT_EQ(timed, expected);
	EXPECT_GT(audio, 0); // unmuted before the end
}

struct BadCase {
	// Also becomes the test's name, so it must be unique and hold only letters, digits and
	// underscores.
	const char *label;
	const char *text;
	// Only the beginning of the message, up to the place and sometimes the reason, so that the
	// rest of the wording may change.
	const char *error_start;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// raw bytes.
void PrintTo(const BadCase &c, std::ostream *out)
{
	*out << c.label;
}

class BadScenarioTest : public ScenarioTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadScenarioTest, IsReportedWithItsPlaceAndLoadsNothing)
{
	const auto &c = GetParam();
	std::string error;
	EXPECT_FALSE(lkt::loadScenario(c.text, &error));
	// A search with rfind from position 0 can match only at the very start, so this is a prefix
	// test.
	EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
	// Where a case has a sound room, it comes first. Finding it here would mean that rooms are
	// registered while the text is still being read, instead of after all of it has been accepted.
	EXPECT_FALSE(lkt::findRoom("wss://a.test")) << "the valid room before the fault was loaded";
	auto log = takeLog();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].first, 100);
	EXPECT_EQ(log[0].second, "livekit-standin: scenario not loaded: " + error);
}

// Syntax errors are placed by line and column, both counted from 1; errors of content by a path
// such as rooms[1].participants[0]. The column is where reading stopped: "tru" begins at column
// 41, but the brace in place of its "e" is at 44. The unterminated text has 34 characters, so its
// end is column 35.
INSTANTIATE_TEST_SUITE_P(
	Cases, BadScenarioTest,
	::testing::Values(
		BadCase{"empty", "", "line 1, column 1: "},
		BadCase{"missing_comma", "{\"rooms\": [{\"url\": \"wss://a.test\"}\n  {\"url\": \"b\"}]}",
			"line 2, column 3: "},
		BadCase{"bad_literal", "{\n\"rooms\": [\n  {\"url\": \"wss://a.test\", \"join_fails\": tru}]}",
			"line 3, column 44: "},
		BadCase{"unterminated", "{\"rooms\": [{\"url\": \"wss://a.test\"}", "line 1, column 35: "},
		BadCase{"not_an_object", "[1, 2]", "scenario: expected an object"},
		BadCase{"url_missing", R"({"rooms": [{"url": "wss://a.test"}, {"name": "x"}]})",
			"rooms[1]: \"url\" is missing"},
		BadCase{"bad_kind", R"({"rooms": [{"url": "wss://a.test"}, {"url": "wss://b.test",
		  "participants": [{"identity": "p", "tracks": [{"kind": "data", "name": "d"}]}]}]})",
			"rooms[1].participants[0].tracks[0].kind: "},
		BadCase{"bad_event",
			R"({"rooms": [{"url": "wss://a.test", "events": [{"at_ms": 5, "type": "explode"}]}]})",
			"rooms[0].events[0].type: unknown event type"},
		BadCase{"negative_delay", R"({"rooms": [{"url": "wss://a.test", "join_delay_ms": -1}]})",
			"rooms[0].join_delay_ms: out of range"},
		BadCase{"fps_text", R"({"rooms": [{"url": "wss://a.test", "participants": [{"identity": "p",
		  "tracks": [{"kind": "video", "name": "v", "generator": {"width": 8, "height": 8, "fps": "30"}}]}]}]})",
			"rooms[0].participants[0].tracks[0].generator.fps: expected a whole number"}),
	[](const auto &info) { return std::string(info.param.label); });

TEST_F(ScenarioTest, InitializeLoadsTheFileNamedByTheEnvironmentAndSurvivesABadOne)
{
	const std::string path = ::testing::TempDir() + "livekit_standin_scenario.json";
	const std::string bad_path = ::testing::TempDir() + "livekit_standin_bad.json";
	// The unnamed stream is closed at the end of the statement, so the file is complete before
	// initialize() reads it.
	std::ofstream(path) << kScenario;
	std::ofstream(bad_path) << "{\"rooms\": [\n\n   oops]}";

	ASSERT_EQ(setenv("LIVEKIT_STANDIN_SCENARIO", bad_path.c_str(), 1), 0);
	// A bad scenario does not make initialize() fail; it is only logged, and no room is set up.
	EXPECT_TRUE(livekit::initialize(LogLevel::Info));
	EXPECT_FALSE(lkt::findRoom("wss://scenario.test"));
	auto log = takeLog();
	ASSERT_EQ(log.size(), 1u);
	// The third line has three spaces before "oops", hence column 4.
	EXPECT_NE(log[0].second.find("line 3, column 4: "), std::string::npos) << log[0].second;

	ASSERT_EQ(setenv("LIVEKIT_STANDIN_SCENARIO", path.c_str(), 1), 0);
	EXPECT_TRUE(livekit::initialize(LogLevel::Warn));
	EXPECT_TRUE(lkt::findRoom("wss://scenario.test"));
	EXPECT_TRUE(takeLog().empty()); // info lines are below the warning level
	livekit::shutdown();
	// Unset before the last initialize(), which would otherwise load the scenario again. That call
	// also puts the level back to Info for the tests that follow in this process.
	unsetenv("LIVEKIT_STANDIN_SCENARIO");
	livekit::initialize(LogLevel::Info);

	std::string error;
	EXPECT_FALSE(lkt::loadScenarioFile(::testing::TempDir() + "no such file.json", &error));
	EXPECT_NE(error.find("cannot read"), std::string::npos);
	std::remove(path.c_str());
	std::remove(bad_path.c_str());
}

// A host's writer takes every line in place of blogva; setting another does
// not return while the old one is still writing a line, so that a host may
// unload the old one's code at once.
struct HeldWriter {
	// Guards the flags and the lines, which the logging thread and the test both use.
	std::mutex mutex;
	// Signalled in both directions: by the writer once it has entered, by the test once it lets
	// go.
	std::condition_variable changed;
	bool entered = false;
	// Stays true once set, so a later line would pass through without being held.
	bool released = false;
	std::vector<std::string> lines;
};
// A log writer is a plain function without a context argument, so it finds its state here. Set
// before the writer is installed and cleared only after it has been replaced.
HeldWriter *held_writer = nullptr;

void HoldingWriter(int, const char *format, va_list args)
{
	char text[512];
	// Cuts a longer line to 511 characters and its terminator.
	std::vsnprintf(text, sizeof(text), format, args);
	std::unique_lock<std::mutex> lock(held_writer->mutex);
	held_writer->lines.emplace_back(text);
	held_writer->entered = true;
	held_writer->changed.notify_all();
	// Waiting gives up the mutex, which lets the test see `entered` and set `released`. The
	// condition guards against spurious wake-ups.
	held_writer->changed.wait(lock, [] { return held_writer->released; });
}

TEST_F(ScenarioTest, AHostsWriterTakesTheLinesAndIsNotReplacedWhileWriting)
{
	HeldWriter writer;
	held_writer = &writer;
	livekit::setLogWriter(HoldingWriter);
	// The failed join is what logs a line, on a thread of its own because the writer will hold it.
	std::thread joiner([] { EXPECT_FALSE(Room().connect("wss://nowhere.test", "t", RoomOptions{})); });
	{
		std::unique_lock<std::mutex> lock(writer.mutex);
		ASSERT_TRUE(writer.changed.wait_for(lock, std::chrono::seconds(10), [&] { return writer.entered; }));
	}
	std::atomic<bool> replaced{false};
	std::thread replacer([&] {
		livekit::setLogWriter(nullptr);
		replaced = true;
	});
	// The replacer is given time to get past the writer if nothing held it.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_FALSE(replaced.load());
	{
		// Unlocked again before the joins: the held writer needs the mutex to wake up and return.
		std::lock_guard<std::mutex> lock(writer.mutex);
		writer.released = true;
		writer.changed.notify_all();
	}
	// With both threads finished, the lines can be read without the mutex and `writer` may go out
	// of scope.
	replacer.join();
	joiner.join();
	EXPECT_TRUE(replaced.load());
	EXPECT_EQ(writer.lines, std::vector<std::string>{"livekit-standin: no room at wss://nowhere.test"});
	EXPECT_TRUE(takeLog().empty()); // none reached blogva meanwhile

	// Back on blogva.
	EXPECT_FALSE(Room().connect("wss://nowhere.test", "t", RoomOptions{}));
	const auto log = takeLog();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].second, "livekit-standin: no room at wss://nowhere.test");
	held_writer = nullptr;
}

TEST_F(ScenarioTest, ShutdownCancelsEventsThatAreNotYetDue)
{
	// The late event is still pending when the early one has been seen, which is the state the
	// shutdown has to meet.
	ASSERT_TRUE(lkt::loadScenario(R"({"rooms": [{"url": "wss://a.test", "tokens": ["t"],
	  "events": [{"at_ms": 100, "type": "metadata", "metadata": "late"},
	             {"at_ms": 0, "type": "metadata", "metadata": "early"}]}]})",
				      nullptr));
	auto server = lkt::findRoom("wss://a.test");
	Recorder recorder;
	Room room;
	room.setDelegate(&recorder);
	ASSERT_TRUE(room.connect("wss://a.test", "t", RoomOptions{}));
	// Proves that the room's events were running, so a missing late one is due to the shutdown.
	ASSERT_TRUE(eventually([&] { return room.metadata() == "early"; }));
	livekit::shutdown();
	std::this_thread::sleep_for(std::chrono::milliseconds(200)); // past the late event's time
	// The resulting line also names the old metadata: had the late event been played, it would
	// read "late -> marker".
	server->setMetadata("marker");
	ASSERT_TRUE(recorder.waitFor("metadata early -> marker"));
}

} // namespace
