// The smallest async source libobs has: a type registered by the benchmark
// program itself, whose feeder hands a frame straight to libobs's output
// calls. What it costs is what any async source costs, so the plug-in's
// figures against it are its overhead beyond libobs's own work.
#pragma once

#include <livekit/livekit.h>
#include <obs.h>
#include <util/platform.h>

#include <cstdint>

constexpr const char *kReferenceSourceId = "bench_reference_async_source";

namespace reference_source {

inline const char *GetName(void *)
{
	return "Reference async source";
}

// libobs needs non-null private data for a source to be created.
inline void *Create(obs_data_t *, obs_source_t *source)
{
	return source;
}

inline void Destroy(void *) {}

} // namespace reference_source

// Once per libobs start: its source types do not outlive obs_shutdown. The
// flags are the plug-in's, less what does not touch the media path.
inline void RegisterReferenceSource()
{
	obs_source_info info = {};
	info.id = kReferenceSourceId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO;
	info.get_name = reference_source::GetName;
	info.create = reference_source::Create;
	info.destroy = reference_source::Destroy;
	obs_register_source(&info);
}

// What any async source of RGBA frames fills in, written out here rather
// than taken from the module, so that the reference stays libobs's minimum
// whatever the module's path does.
inline void FeedReferenceVideo(obs_source_t *source, const livekit::VideoFrame &frame, int64_t timestamp_us)
{
	const auto width = static_cast<uint32_t>(frame.width());
	obs_source_frame out = {};
	out.format = VIDEO_FORMAT_RGBA;
	out.width = width;
	out.height = static_cast<uint32_t>(frame.height());
	out.timestamp = static_cast<uint64_t>(timestamp_us) * 1000;
	out.data[0] = const_cast<uint8_t *>(frame.data());
	out.linesize[0] = width * 4;
	obs_source_output_video(source, &out);
}

// Mono or stereo only: what the benchmarks feed.
inline void FeedReferenceAudio(obs_source_t *source, const livekit::AudioFrame &frame)
{
	obs_source_audio audio = {};
	audio.data[0] = reinterpret_cast<const uint8_t *>(frame.data().data());
	audio.frames = static_cast<uint32_t>(frame.samplesPerChannel());
	audio.speakers = frame.numChannels() == 2 ? SPEAKERS_STEREO : SPEAKERS_MONO;
	audio.format = AUDIO_FORMAT_16BIT;
	audio.samples_per_sec = static_cast<uint32_t>(frame.sampleRate());
	audio.timestamp = os_gettime_ns();
	obs_source_output_audio(source, &audio);
}
