// The per-frame paths allocate nothing beyond what libobs allocates for any
// async source. Every allocation of this program is counted at the C
// allocator (malloc and its kin are interposed here, so libobs's bmalloc,
// FFmpeg's aligned buffers and C++'s operator new all pass through them), on
// the thread that runs the frame path, and sorted by where it happens:
// inside libobs's output calls (wrapped at link time) or outside them, in
// the path's own code. The same frames then go through a minimal async
// source of this program's own, for libobs's share.
//
// What a log handler allocates is the host's, not the frame path's: libobs
// itself logs from inside its output calls at times, and the once-a-second
// rate report logs from the video path. Allocations made inside the log
// handler are left out and the lines counted instead. The module's clock is
// frozen for the video frames so that no report falls among them; a control
// then crosses a second.

#include "nerla-instance.h"
#include "nerla-media.h"
#include "obs-test-host.h"
#include "reference-source.h"

#include <livekit/testing/local_server.h>
#include <util/base.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

extern "C" {
// glibc's own entry points, which its malloc, calloc, ... call.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// Allocations on this thread: in the frame path's own code, or inside one of
// libobs's output calls.
struct Tally {
	uint64_t own = 0;
	uint64_t libobs = 0;
};

// Counted only on the thread that armed it: libobs's own threads and the
// stand-in's are not what is measured. Plain values: reaching them from
// inside malloc must not allocate.
thread_local bool armed = false;
thread_local bool in_libobs = false;
thread_local Tally counted;
thread_local uint64_t lines_logged = 0;

inline void Count()
{
	if (!armed)
		return;
	if (in_libobs)
		counted.libobs++;
	else
		counted.own++;
}

// Counts the allocations made by body on this thread.
template<typename Body>
Tally CountAllocations(Body body)
{
	counted = Tally();
	lines_logged = 0;
	armed = true;
	body();
	armed = false;
	return counted;
}

std::atomic<uint64_t> fake_clock{0};

} // namespace

extern "C" {
void *malloc(size_t size)
{
	Count();
	return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
	Count();
	return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size)
{
	Count();
	return __libc_realloc(p, size);
}

void *reallocarray(void *p, size_t count, size_t size)
{
	size_t bytes;
	if (__builtin_mul_overflow(count, size, &bytes)) {
		errno = ENOMEM;
		return nullptr;
	}
	return realloc(p, bytes);
}

void free(void *p)
{
	__libc_free(p);
}

void *memalign(size_t alignment, size_t size)
{
	Count();
	return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
	Count();
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
	if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
		return EINVAL;
	Count();
	void *p = __libc_memalign(alignment, size);
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}

void *valloc(size_t size)
{
	Count();
	return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

// The output calls of the module and of the reference source, wrapped at
// link time: what allocates inside them is libobs's.
void __real_obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame);
void __real_obs_source_output_audio(obs_source_t *source, const struct obs_source_audio *audio);
uint64_t __real_os_gettime_ns(void);

void __wrap_obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	const bool was = in_libobs;
	in_libobs = true;
	__real_obs_source_output_video(source, frame);
	in_libobs = was;
}

void __wrap_obs_source_output_audio(obs_source_t *source, const struct obs_source_audio *audio)
{
	const bool was = in_libobs;
	in_libobs = true;
	__real_obs_source_output_audio(source, audio);
	in_libobs = was;
}

// The clock of this program's code and the module's; libobs keeps its own.
uint64_t __wrap_os_gettime_ns(void)
{
	const uint64_t fake = fake_clock.load();
	return fake ? fake : __real_os_gettime_ns();
}
}

namespace {

// Log lines are formatted and kept by the host's handler, not by the frame
// path: while this handler is installed, what the previous one allocates is
// not counted, and the lines logged on this thread are.
class LogExcluded {
public:
	LogExcluded()
	{
		base_get_log_handler(&previous_, &previous_param_);
		base_set_log_handler(&LogExcluded::Handler, this);
	}
	~LogExcluded() { base_set_log_handler(previous_, previous_param_); }
	LogExcluded(const LogExcluded &) = delete;
	LogExcluded &operator=(const LogExcluded &) = delete;

private:
	static void Handler(int level, const char *format, va_list args, void *param)
	{
		auto *self = static_cast<LogExcluded *>(param);
		const bool was_armed = armed;
		armed = false;
		if (was_armed)
			lines_logged++;
		self->previous_(level, format, args, self->previous_param_);
		armed = was_armed;
	}

	log_handler_t previous_ = nullptr;
	void *previous_param_ = nullptr;
};

// libobs with its audio thread and no video thread: nothing takes the video
// frames, so what libobs does with them is the same on every run.
class AllocTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_clock.store(0);
		host = std::make_unique<ObsTestHost>(options);
		ASSERT_TRUE(host->started()) << host->Log();
		obs_module_load();
		RegisterReferenceSource();
		plugin = obs_source_create("nerla_livekit_source", "plugin", nullptr, nullptr);
		reference = obs_source_create(kReferenceSourceId, "reference", nullptr, nullptr);
		ASSERT_NE(plugin, nullptr);
		ASSERT_NE(reference, nullptr);
		instance = static_cast<nerla_livekit *>(obs_obj_get_data(plugin));
	}
	void TearDown() override
	{
		fake_clock.store(0);
		EXPECT_TRUE(ReleaseAndAwaitDestroyed({plugin, reference}));
		obs_module_unload();
		host.reset();
	}

	ObsTestHost::Options options{false, true};
	std::unique_ptr<ObsTestHost> host;
	obs_source_t *plugin = nullptr;
	obs_source_t *reference = nullptr;
	nerla_livekit *instance = nullptr;
};

TEST_F(AllocTest, CounterSeesEveryAllocatorOnThisThreadOnly)
{
	struct Case {
		const char *what;
		void (*body)();
	};
	// Through a volatile pointer: the compiler may drop an allocation
	// whose result nothing reads.
	static void *volatile kept;
	const Case cases[] = {
		{"operator new",
		 [] {
			 delete static_cast<int *>(kept = new int(1));
		 }},
		{"a long std::string",
		 [] {
			 std::string s(100, 'x');
			 kept = &s[0];
		 }},
		{"malloc",
		 [] {
			 free(kept = malloc(10));
		 }},
		{"calloc",
		 [] {
			 free(kept = calloc(10, 4));
		 }},
		{"realloc",
		 [] {
			 free(kept = realloc(nullptr, 10));
		 }},
		{"posix_memalign",
		 [] {
			 void *p = nullptr;
			 ASSERT_EQ(posix_memalign(&p, 64, 100), 0);
			 free(kept = p);
		 }},
		{"aligned_alloc",
		 [] {
			 free(kept = aligned_alloc(64, 128));
		 }},
		{"libobs's bmalloc",
		 [] {
			 bfree(kept = bmalloc(100));
		 }},
	};
	for (const Case &c : cases) {
		const Tally tally = CountAllocations(c.body);
		EXPECT_EQ(tally.own, 1u) << c.what;
		EXPECT_EQ(tally.libobs, 0u) << c.what;
	}

	// Starting a thread allocates on this thread (its state, its TLS); what
	// the thread itself allocates is not counted.
	std::thread([] {}).join(); // glibc's first thread allocates more than the next
	const Tally idle = CountAllocations([] { std::thread([] {}).join(); });
	const Tally busy = CountAllocations([] {
		std::thread([] {
			for (int i = 0; i < 10; i++)
				free(kept = malloc(10));
		}).join();
	});
	EXPECT_EQ(busy.own, idle.own);

	// Inside libobs's output call: the reference's first frame fills its
	// frame cache.
	const livekit::VideoFrame frame = livekit::testing::makeTestPatternFrame(64, 64, 0);
	const Tally first = CountAllocations([&] { FeedReferenceVideo(reference, frame, 0); });
	EXPECT_EQ(first.own, 0u);
	EXPECT_GE(first.libobs, 2u) << "the frame record and its pixels";
}

TEST_F(AllocTest, VideoPathAllocatesNothingBeyondLibobs)
{
	const livekit::VideoFrame video = livekit::testing::makeTestPatternFrame(1280, 720, 0);
	LogExcluded exclude;

	// A frozen clock: the first frame opens the rate window and no later
	// one closes it.
	fake_clock.store(1000000000ull);
	auto run = [&](bool through_plugin, int from, int to) {
		for (int i = from; i < to; i++) {
			if (through_plugin)
				NerlaForwardVideoFrame(instance, video, i * 33333);
			else
				FeedReferenceVideo(reference, video, i * 33333);
		}
	};
	run(true, 0, 100); // warm-up: first-use paths
	run(false, 0, 100);
	const Tally by_plugin = CountAllocations([&] { run(true, 100, 400); });
	EXPECT_EQ(lines_logged, 0u) << "no report fell inside the counted frames";
	const Tally by_reference = CountAllocations([&] { run(false, 100, 400); });

	EXPECT_EQ(by_plugin.own, 0u);
	EXPECT_EQ(by_reference.own, 0u);
	EXPECT_EQ(by_plugin.libobs, by_reference.libobs) << "the same frames, the same work in libobs";
	EXPECT_EQ(instance->video_frames.load(), 400u);
	std::printf("300 video frames of 1280x720 with nothing taking them: libobs allocated %llu blocks "
		    "for the plug-in, %llu for the reference source\n",
		    static_cast<unsigned long long>(by_plugin.libobs),
		    static_cast<unsigned long long>(by_reference.libobs));

	// Control: a video frame more than a second after the window opened
	// closes it; its report is logged from inside the counted call.
	host->ClearLog();
	fake_clock.store(2100000000ull);
	const Tally with_report = CountAllocations([&] { NerlaForwardVideoFrame(instance, video, 400 * 33333); });
	EXPECT_EQ(lines_logged, 1u);
	EXPECT_EQ(with_report.own, 0u) << "the report allocates only inside the log handler";
	EXPECT_EQ(host->CountContaining(" video/s (1280x720)"), 1u);
}

TEST_F(AllocTest, AudioPathAllocatesNothingBeyondLibobs)
{
	const livekit::AudioFrame mono(std::vector<int16_t>(480, 100), 48000, 1, 480);
	const livekit::AudioFrame stereo(std::vector<int16_t>(960, 100), 48000, 2, 480);
	LogExcluded exclude;

	// The clock moves on by each frame's 10 ms, so that libobs sees a
	// steady stream from each source (a time of its own each: a jump would
	// have libobs log); only video frames report, so none is logged. Mono
	// and stereo take turns: libobs makes a new resampler at each change.
	uint64_t now[2] = {2000000000ull, 2000000000ull};
	auto run = [&](bool through_plugin, int frames) {
		for (int i = 0; i < frames; i++) {
			fake_clock.store(now[through_plugin] += 10000000ull);
			const livekit::AudioFrame &frame = i % 100 < 50 ? mono : stereo;
			if (through_plugin)
				NerlaForwardAudioFrame(instance, frame);
			else
				FeedReferenceAudio(reference, frame);
		}
	};
	run(true, 100);
	run(false, 100);
	const uint64_t before = instance->audio_frames.load();
	const Tally by_plugin = CountAllocations([&] { run(true, 300); });
	EXPECT_EQ(lines_logged, 0u);
	const Tally by_reference = CountAllocations([&] { run(false, 300); });
	EXPECT_EQ(lines_logged, 0u);

	EXPECT_EQ(by_plugin.own, 0u);
	EXPECT_EQ(by_reference.own, 0u);
	EXPECT_EQ(instance->audio_frames.load() - before, 300u) << "every audio frame went to libobs";
	EXPECT_EQ(by_plugin.libobs, by_reference.libobs) << "the same frames, the same work in libobs";
	std::printf("300 audio frames of 10 ms, mono and stereo by turns of 50: libobs allocated %llu blocks "
		    "for the plug-in, %llu for the reference source\n",
		    static_cast<unsigned long long>(by_plugin.libobs),
		    static_cast<unsigned long long>(by_reference.libobs));
}

// With libobs's video thread taking the frames, as in OBS, libobs reuses its
// frame cache; what it still allocates depends on when its tick comes, so
// only the path's own share is checked, and libobs's is shown.
class AllocWithVideoTest : public AllocTest {
protected:
	AllocWithVideoTest() { options.video = true; }
};

TEST_F(AllocWithVideoTest, VideoPathAllocatesNothingOfItsOwnWhileLibobsTakesTheFrames)
{
	const livekit::VideoFrame video = livekit::testing::makeTestPatternFrame(1280, 720, 0);
	LogExcluded exclude;
	// The host clock, so that libobs's tick takes the frames in turn; the
	// two sources by turns, a frame every 2 ms.
	auto now_us = [] {
		return static_cast<int64_t>(os_gettime_ns() / 1000);
	};
	Tally tally[2];
	for (int i = 0; i < 2 * 400; i++) {
		const bool through_plugin = i % 2 == 0;
		auto feed = [&] {
			if (through_plugin)
				NerlaForwardVideoFrame(instance, video, now_us());
			else
				FeedReferenceVideo(reference, video, now_us());
		};
		if (i < 2 * 100) { // warm-up: the caches fill
			feed();
		} else {
			const Tally t = CountAllocations(feed);
			tally[through_plugin].own += t.own;
			tally[through_plugin].libobs += t.libobs;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	EXPECT_EQ(tally[1].own, 0u);
	EXPECT_EQ(tally[0].own, 0u);
	std::printf("300 video frames of 1280x720 each, libobs's video thread taking them: libobs allocated %llu "
		    "blocks for the plug-in, %llu for the reference source\n",
		    static_cast<unsigned long long>(tally[1].libobs), static_cast<unsigned long long>(tally[0].libobs));
}

} // namespace
