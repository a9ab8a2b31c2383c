// The stamps the bound participant's sound is handed to libobs with: the
// stream's own clock, started by its first arrival, so that the place
// libobs gives the sound does not move with the jitter of the frame thread.
#pragma once

#include <cstdint>

// One Opus packet, 20 ms from WebRTC's encoder, which every LiveKit client
// publishes with: the first sample of each packet waits that long on the
// sender before the packet leaves, while a video frame leaves whole at its
// capture. The sound is placed that much before its arrival.
constexpr uint64_t kNerlaAudioLeadNs = 20000000ULL;

// An arrival this far from the stream's clock for this long means samples
// were lost on the way (a queue dropped them), not a late thread that
// catches up with a burst; the clock starts again there. Beyond libobs's
// own 70 ms, within which it keeps a source's sound contiguous anyway.
constexpr uint64_t kNerlaAudioDriftNs = 100000000ULL;
constexpr uint64_t kNerlaAudioDriftForNs = 200000000ULL;

// Caller holds the media gate's lock.
struct NerlaAudioClock {
	uint64_t start_ns = 0;       // arrival that started the clock; 0: not started
	uint64_t samples = 0;        // handed over since
	uint32_t rate = 0;           // samples per second of the stream
	uint64_t drift_since_ns = 0; // first arrival of the current drift, 0: none
};

// The stamp of `frames` samples at `rate` arriving at `arrival_ns`, and the
// clock moved past them.
uint64_t NerlaAudioStamp(NerlaAudioClock &clock, uint64_t arrival_ns, uint32_t frames, uint32_t rate);

// The next arrival starts the clock again: a new stream, or one that was
// not handed over for a while.
void NerlaAudioClockReset(NerlaAudioClock &clock);
