/*
 * Stands in for libobs's two output functions and forwards a call only when its source's address
 * is not in the destroyed set. The tests keep that set current through the Mark functions, and
 * Admit consults it under the same mutex. Refused calls are counted and the first is described;
 * passed calls are counted by kind.
 */
#include "output-guard.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

namespace {

std::mutex guard_mutex;
std::set<const obs_source_t *> destroyed;
std::atomic<uint64_t> late{0};
std::string first_late;
std::atomic<uint64_t> video_passed{0};
std::atomic<uint64_t> audio_passed{0};

using VideoFn = void (*)(obs_source_t *, const struct obs_source_frame *);
using AudioFn = void (*)(obs_source_t *, const struct obs_source_audio *);

// libobs's own definitions, the next ones after this program's.
template<typename Fn>
Fn Next(const char *name)
{
	// RTLD_NEXT starts the search after this program; a default lookup would find the wrapper
	// itself and recurse without end.
	void *symbol = dlsym(RTLD_NEXT, name);
	if (!symbol) {
		std::fprintf(stderr, "output guard: %s not found after the program\n", name);
		std::abort();
	}
	return reinterpret_cast<Fn>(symbol);
}

// True when the call may go on to libobs.
bool Admit(const obs_source_t *source, const char *what)
{
	std::lock_guard<std::mutex> lock(guard_mutex);
	if (destroyed.count(source) == 0)
		return true;
	// fetch_add returns the old value: the first late call sees 0 and writes the text, the second
	// sees 1 and only counts.
	if (late.fetch_add(1) == 0) {
		char text[128];
		std::snprintf(text, sizeof(text), "%s output to source %p after its Destroy returned", what,
			      static_cast<const void *>(source));
		first_late = text;
	}
	return false;
}

} // namespace

namespace output_guard {

void MarkDestroyed(const obs_source_t *source)
{
	std::lock_guard<std::mutex> lock(guard_mutex);
	destroyed.insert(source);
}

void MarkCreated(const obs_source_t *source)
{
	std::lock_guard<std::mutex> lock(guard_mutex);
	// An allocator may reuse a freed address, and a stale entry would block the new source's
	// output.
	destroyed.erase(source);
}

uint64_t LateOutputs()
{
	return late.load();
}

std::string FirstLateOutput()
{
	std::lock_guard<std::mutex> lock(guard_mutex);
	return first_late;
}

uint64_t VideoFramesPassed()
{
	return video_passed.load();
}

uint64_t AudioFramesPassed()
{
	return audio_passed.load();
}

} // namespace output_guard

extern "C" {

void obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	// Looked up once, on the first call; later calls reuse the pointer.
	static const VideoFn real = Next<VideoFn>("obs_source_output_video");
	if (!Admit(source, frame ? "video" : "blank video"))
		return;
	video_passed.fetch_add(1);
	real(source, frame);
}

void obs_source_output_audio(obs_source_t *source, const struct obs_source_audio *audio)
{
	static const AudioFn real = Next<AudioFn>("obs_source_output_audio");
	if (!Admit(source, "audio"))
		return;
	audio_passed.fetch_add(1);
	real(source, audio);
}
}
