// The module's log lines and LiveKit's, from many threads at once, reach the
// host's log handler one at a time: OBS 29's handler writes its file without
// a lock.

#include "nerla-log.h"

#include <gtest/gtest.h>
#include <livekit/livekit.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A handler as unguarded as OBS 29's: it notes when a second line enters
// while one is still being written, and keeps every line.
struct Recorder {
	std::atomic<int> writing{0};
	std::atomic<int> overlaps{0};
	std::mutex lines_mutex;
	std::vector<std::string> lines;
};

void RecordLine(int, const char *format, va_list args, void *param)
{
	auto *recorder = static_cast<Recorder *>(param);
	if (recorder->writing.fetch_add(1) != 0)
		recorder->overlaps.fetch_add(1);
	char line[256];
	vsnprintf(line, sizeof(line), format, args);
	// Long enough for a second writer to arrive if nothing holds it back.
	std::this_thread::sleep_for(std::chrono::microseconds(50));
	{
		std::lock_guard<std::mutex> lock(recorder->lines_mutex);
		recorder->lines.emplace_back(line);
	}
	recorder->writing.fetch_sub(1);
}

// Puts the host's handler back however the case ends.
struct HandlerSwap {
	log_handler_t previous_handler = nullptr;
	void *previous_param = nullptr;

	explicit HandlerSwap(Recorder &recorder)
	{
		base_get_log_handler(&previous_handler, &previous_param);
		base_set_log_handler(RecordLine, &recorder);
	}
	~HandlerSwap() { base_set_log_handler(previous_handler, previous_param); }
};

size_t CountStartingWith(const Recorder &recorder, const std::string &prefix)
{
	size_t count = 0;
	for (const std::string &line : recorder.lines)
		count += line.rfind(prefix, 0) == 0;
	return count;
}

} // namespace

TEST(LogTest, LinesFromManyThreadsReachTheHandlerOneAtATimeAndAllOfThem)
{
	Recorder recorder;
	HandlerSwap swap(recorder);

	constexpr int kThreads = 8;
	constexpr int kLines = 200;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([t] {
			for (int i = 0; i < kLines; i++)
				NERLA_LOG(LOG_INFO, "thread %d line %d", t, i);
		});
	for (std::thread &thread : threads)
		thread.join();

	EXPECT_EQ(recorder.overlaps.load(), 0);
	ASSERT_EQ(recorder.lines.size(), static_cast<size_t>(kThreads * kLines));
	EXPECT_EQ(recorder.lines.front().rfind("nerla-livekit: thread ", 0), 0u) << recorder.lines.front();
}

// A refused join logs on LiveKit's side and on the module's at the same
// moment, from different threads; through the module's writer neither line
// can cut into the other. Without the writer the same load overlaps.
TEST(LogTest, LiveKitLinesThroughTheModulesWriterNeverMeetTheModulesOwn)
{
	ASSERT_TRUE(livekit::initialize(livekit::LogLevel::Info));
	constexpr int kThreads = 4;
	constexpr int kLines = 100;
	auto run = [] {
		std::vector<std::thread> threads;
		for (int t = 0; t < kThreads; t++) {
			threads.emplace_back([t] {
				for (int i = 0; i < kLines; i++)
					NERLA_LOG(LOG_ERROR, "room connect failed %d %d", t, i);
			});
			threads.emplace_back([] {
				livekit::Room room;
				for (int i = 0; i < kLines; i++)
					EXPECT_FALSE(room.connect("wss://no-such-room.test", "token",
								  livekit::RoomOptions{}));
			});
		}
		for (std::thread &thread : threads)
			thread.join();
	};

	Recorder unguarded;
	{
		HandlerSwap swap(unguarded);
		run();
	}
	Recorder guarded;
	{
		HandlerSwap swap(guarded);
		livekit::setLogWriter(NerlaLogva);
		run();
		livekit::setLogWriter(nullptr);
	}

	EXPECT_GT(unguarded.overlaps.load(), 0) << "the control met no overlap: the case shows nothing";
	EXPECT_EQ(guarded.overlaps.load(), 0);
	EXPECT_EQ(CountStartingWith(guarded, "nerla-livekit: room connect failed"),
		  static_cast<size_t>(kThreads * kLines));
	EXPECT_EQ(CountStartingWith(guarded, "livekit-standin: no room at wss://no-such-room.test"),
		  static_cast<size_t>(kThreads * kLines));
	livekit::shutdown();
}
