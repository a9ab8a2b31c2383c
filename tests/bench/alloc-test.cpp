// The per-frame paths allocate nothing: every global operator new of this
// program is counted while the frame paths run on this thread. libobs is C
// and allocates with its own allocator, so what is counted is the C++ side
// (the plug-in, the standard library it calls, the test host's log handler).
//
// What a log handler allocates is the host's, not the frame path's: libobs
// itself logs from inside obs_source_output_audio at times, and the
// once-a-second rate report logs from the video path. Allocations made inside
// the log handler are left out and the lines counted instead. The host clock
// (the fixture's wrapped os_gettime_ns) is frozen for the video frames so
// that no report falls among them; a control then crosses a second.

#include "fixture.h"

#include <util/base.h>

#include <cstdarg>
#include <cstdlib>
#include <new>

namespace {

// Counted only on the thread that armed it: libobs's own threads and the
// stand-in's are not what is measured.
thread_local bool armed = false;
thread_local uint64_t counted = 0;
thread_local uint64_t lines_logged = 0;

void *Allocate(std::size_t size)
{
	if (armed)
		counted++;
	void *p = std::malloc(size ? size : 1);
	if (!p)
		throw std::bad_alloc();
	return p;
}

void *AllocateAligned(std::size_t size, std::align_val_t align)
{
	if (armed)
		counted++;
	const std::size_t alignment = static_cast<std::size_t>(align);
	const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
	void *p = std::aligned_alloc(alignment, rounded ? rounded : alignment);
	if (!p)
		throw std::bad_alloc();
	return p;
}

// Counts the allocations made by body on this thread.
template<typename Body>
uint64_t CountAllocations(Body body)
{
	counted = 0;
	lines_logged = 0;
	armed = true;
	body();
	armed = false;
	return counted;
}

} // namespace

void *operator new(std::size_t size)
{
	return Allocate(size);
}
void *operator new[](std::size_t size)
{
	return Allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
	if (armed)
		counted++;
	return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
	if (armed)
		counted++;
	return std::malloc(size ? size : 1);
}
void *operator new(std::size_t size, std::align_val_t align)
{
	return AllocateAligned(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align)
{
	return AllocateAligned(size, align);
}
void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
	try {
		return AllocateAligned(size, align);
	} catch (...) {
		return nullptr;
	}
}
void *operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
	try {
		return AllocateAligned(size, align);
	} catch (...) {
		return nullptr;
	}
}
void operator delete(void *p) noexcept
{
	std::free(p);
}
void operator delete[](void *p) noexcept
{
	std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
	std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
	std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
	std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
	std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
	std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
	std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
	std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
	std::free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
	std::free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
	std::free(p);
}

namespace {

class AllocTest : public InstanceTest {};

TEST_F(AllocTest, CounterSeesAllocationsOnThisThreadOnly)
{
	EXPECT_EQ(CountAllocations([] { delete new int(1); }), 1u);
	EXPECT_EQ(CountAllocations([] {
			  std::string s(100, 'x'); // beyond the small-string buffer
			  (void)s;
		  }),
		  1u);
	EXPECT_EQ(CountAllocations([] { std::thread([] { delete new int(2); }).join(); }), 1u)
		<< "the thread object's state is this thread's; the int is the other thread's";
}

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

TEST_F(AllocTest, VideoAndAudioFramePathsAllocateNothingPerFrame)
{
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	const livekit::VideoFrame video = livekit::testing::makeTestPatternFrame(1280, 720, 0);
	const livekit::AudioFrame mono(std::vector<int16_t>(480, 100), 48000, 1, 480);
	const livekit::AudioFrame stereo(std::vector<int16_t>(960, 100), 48000, 2, 480);
	LogExcluded exclude;

	// Video with a frozen clock: the first frame opens the rate window and
	// no later one closes it.
	SetFakeClock(1000000000ull);
	for (int i = 0; i < 100; i++) // warm-up: libobs's frame cache, first-use paths
		ForwardVideoFrame(instance, video, i * 33333);
	uint64_t video_allocations = CountAllocations([&] {
		for (int i = 100; i < 400; i++)
			ForwardVideoFrame(instance, video, i * 33333);
	});
	EXPECT_EQ(video_allocations, 0u);
	EXPECT_EQ(lines_logged, 0u) << "no report fell inside the counted frames";
	EXPECT_EQ(instance->video_frames.load(), 400u);

	// Audio with the clock moving on by each frame's 10 ms, so that libobs
	// sees a steady stream; only video frames report, so none is logged.
	uint64_t now = 2000000000ull;
	auto audio = [&](int frames) {
		for (int i = 0; i < frames; i++) {
			SetFakeClock(now += 10000000ull);
			ForwardAudioFrame(instance, i % 100 < 50 ? mono : stereo);
		}
	};
	audio(100);
	const uint64_t audio_calls = Outputs().audio_calls.load();
	const uint64_t audio_allocations = CountAllocations([&] { audio(300); });
	EXPECT_EQ(audio_allocations, 0u);
	EXPECT_EQ(lines_logged, 0u);
	EXPECT_EQ(Outputs().audio_calls.load() - audio_calls, 300u) << "every audio frame went to libobs";

	// Control: a video frame more than a second after the window opened
	// closes it; its report is logged from inside the counted call.
	host->ClearLog();
	const uint64_t with_report = CountAllocations([&] { ForwardVideoFrame(instance, video, 400 * 33333); });
	EXPECT_EQ(lines_logged, 1u);
	EXPECT_EQ(with_report, 0u) << "the report allocates only inside the log handler";
	EXPECT_EQ(host->CountContaining(" video/s (1280x720)"), 1u);
	UseRealClock();
}

} // namespace
