#include "nerla-media.h"
#include "nerla-log.h"
#include "nerla-text.h"

#include <util/platform.h>

#include <algorithm>
#include <cstddef>
#include <mutex>

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;

// Once a second, the frame rates since the last line.
void CountVideoFrame(nerla_livekit *instance, uint32_t width, uint32_t height)
{
	instance->video_frames.fetch_add(1);
	instance->last_width.store(width);
	instance->last_height.store(height);

	// The window's start is read before the clock, so that two frames that
	// both find the window over have read the same start.
	uint64_t start = instance->stats_last_ns.load();
	const uint64_t now = os_gettime_ns();
	if (start == 0) {
		instance->stats_last_ns.store(now);
		return;
	}
	const int64_t elapsed = static_cast<int64_t>(now - start);
	if (elapsed < static_cast<int64_t>(kNanosecondsPerSecond))
		return;
	if (!instance->stats_last_ns.compare_exchange_strong(start, now))
		return;
	const uint64_t video = instance->video_frames.exchange(0);
	const uint64_t audio = instance->audio_frames.exchange(0);
	const double seconds = static_cast<double>(elapsed) / kNanosecondsPerSecond;
	NERLA_LOG(LOG_INFO, "%.1f video/s (%ux%u), %.1f audio/s", static_cast<double>(video) / seconds,
		  instance->last_width.load(), instance->last_height.load(), static_cast<double>(audio) / seconds);
}

// Speaker layouts OBS has for a channel count: each reads exactly that many
// interleaved channels.
enum speaker_layout SpeakersFor(int channels)
{
	switch (channels) {
	case 1:
		return SPEAKERS_MONO;
	case 2:
		return SPEAKERS_STEREO;
	case 3:
		return SPEAKERS_2POINT1;
	case 4:
		return SPEAKERS_4POINT0;
	case 5:
		return SPEAKERS_4POINT1;
	case 6:
		return SPEAKERS_5POINT1;
	case 8:
		return SPEAKERS_7POINT1;
	default:
		return SPEAKERS_UNKNOWN;
	}
}

} // namespace

void NerlaForwardVideoFrame(nerla_livekit *instance, const livekit::VideoFrame &frame, int64_t timestamp_us)
{
	// OBS reads width x height x 4 bytes from the buffer; a frame that has
	// fewer (or no size) would make it read past the end.
	const int width = frame.width();
	const int height = frame.height();
	if (width <= 0 || height <= 0 ||
	    frame.dataSize() / 4 / static_cast<size_t>(width) < static_cast<size_t>(height)) {
		instance->rejected_frames.fetch_add(1);
		if (!instance->video_size_warned.exchange(true))
			NERLA_LOG(LOG_WARNING, "video frame of %dx%d with %zu bytes not shown", width, height,
				  frame.dataSize());
		return;
	}

	struct obs_source_frame out = {};
	out.data[0] = const_cast<uint8_t *>(frame.data());
	out.linesize[0] = static_cast<uint32_t>(width) * 4;
	out.width = static_cast<uint32_t>(width);
	out.height = static_cast<uint32_t>(height);
	out.format = VIDEO_FORMAT_RGBA;
	// Arrival on OBS's clock, as for audio: the engine's timestamps jump at
	// a join's start, and a gap or jump in them would become a lasting lag
	// behind the sound in libobs's frame timing.
	(void)timestamp_us;
	const uint64_t now = os_gettime_ns();
	out.timestamp = now;
	{
		NerlaMediaGate &gate = instance->gate;
		std::lock_guard<std::mutex> lock(gate.mutex);
		// Still queued from before a mute: showing it would freeze the
		// picture that was just blanked.
		if (gate.video_off)
			return;
		gate.last_video_ns = now;
		if (gate.vanished) {
			gate.vanished = false;
			NERLA_LOG(LOG_INFO, "'%s' is shown again", NerlaLoggedText(gate.who).c_str());
		}
		// Which simulcast layer the server sends, and each change of it.
		const uint64_t size = static_cast<uint64_t>(width) << 32 | static_cast<uint32_t>(height);
		if (gate.arrived_size != size) {
			gate.arrived_size = size;
			NERLA_LOG(LOG_INFO, "'%s' video arrives at %dx%d", NerlaLoggedText(gate.who).c_str(), width,
				  height);
		}
		obs_source_output_video(instance->source, &out);
	}
	CountVideoFrame(instance, out.width, out.height);
}

void NerlaForwardAudioFrame(nerla_livekit *instance, const livekit::AudioFrame &frame)
{
	const enum speaker_layout speakers = SpeakersFor(frame.numChannels());
	if (speakers == SPEAKERS_UNKNOWN) {
		// OBS would read the samples with another channel count's layout.
		if (!instance->audio_layout_warned.exchange(true))
			NERLA_LOG(LOG_WARNING, "audio with %d channels has no speaker layout, not shown",
				  frame.numChannels());
		return;
	}
	// OBS reads channels times samples from the buffer, whatever it holds.
	const size_t samples = static_cast<size_t>(std::max(frame.samplesPerChannel(), 0));
	if (samples == 0 || frame.data().size() / static_cast<size_t>(frame.numChannels()) < samples)
		return;

	struct obs_source_audio audio = {};
	audio.data[0] = reinterpret_cast<const uint8_t *>(frame.data().data());
	audio.frames = static_cast<uint32_t>(frame.samplesPerChannel());
	audio.speakers = speakers;
	audio.format = AUDIO_FORMAT_16BIT;
	audio.samples_per_sec = static_cast<uint32_t>(frame.sampleRate());
	const uint64_t now = os_gettime_ns();
	{
		std::lock_guard<std::mutex> lock(instance->gate.mutex);
		if (instance->gate.audio_off)
			return;
		// On the stream's own clock, not each frame's arrival: libobs
		// places a source's sound once from its first stamps and keeps it
		// contiguous, and a late frame thread must not move that place.
		audio.timestamp = NerlaAudioStamp(instance->gate.audio_clock, now, audio.frames, audio.samples_per_sec);
		obs_source_output_audio(instance->source, &audio);
	}
	instance->audio_frames.fetch_add(1);
}
