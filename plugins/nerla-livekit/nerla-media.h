// The media path: frames of the bound participant, on the room's frame
// threads, handed to OBS as the source's asynchronous output. Only the
// gate's lock is taken here; OBS copies each frame before its call returns.
#pragma once

#include "nerla-instance.h"

#include <cstdint>

// Callable without a room, so that tests and benchmarks can drive them.
void NerlaForwardVideoFrame(nerla_livekit *instance, const livekit::VideoFrame &frame, int64_t timestamp_us);
void NerlaForwardAudioFrame(nerla_livekit *instance, const livekit::AudioFrame &frame);
