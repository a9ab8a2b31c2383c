// The media path: frames of the bound participant, on the room's frame
// threads, handed to OBS as the source's asynchronous output. No lock is
// taken here; OBS copies each frame before its call returns.
#pragma once

#include "nerla-instance.h"

#include <cstdint>

// Callable without a room, so that tests and benchmarks can drive them.
void ForwardVideoFrame(nerla_livekit *instance, const livekit::VideoFrame &frame, int64_t timestamp_us);
void ForwardAudioFrame(nerla_livekit *instance, const livekit::AudioFrame &frame);
