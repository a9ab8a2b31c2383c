/*
 * Stamps sound by counting samples: the starting arrival plus the duration handed over since, so
 * brief jitter in later arrivals does not move a stamp. Arrivals only start the clock and reveal
 * drift. The clock is changed in place, without locking here.
 */
#include "nerla-audio-clock.h"

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000ULL;

uint64_t Elapsed(const NerlaAudioClock &clock)
{
	// Whole seconds apart so that hours of samples cannot overflow.
	const uint64_t seconds = clock.samples / clock.rate;
	const uint64_t rest = clock.samples % clock.rate;
	// 72000 samples at 48000 per second give one whole second and a rest of 24000, so 1500000000
	// ns.
	return seconds * kNanosecondsPerSecond + rest * kNanosecondsPerSecond / clock.rate;
}

void Start(NerlaAudioClock &clock, uint64_t arrival_ns, uint32_t rate)
{
	clock.start_ns = arrival_ns;
	clock.samples = 0;
	clock.rate = rate;
	clock.drift_since_ns = 0;
}

} // namespace

uint64_t NerlaAudioStamp(NerlaAudioClock &clock, uint64_t arrival_ns, uint32_t frames, uint32_t rate)
{
	if (clock.start_ns == 0 || clock.rate != rate || rate == 0) {
		Start(clock, arrival_ns, rate);
	} else {
		const uint64_t due = clock.start_ns + Elapsed(clock);
		const uint64_t off = arrival_ns > due ? arrival_ns - due : due - arrival_ns;
		if (off <= kNerlaAudioDriftNs) {
			// One arrival back within the limit ends the drift, so only an unbroken run restarts
			// the clock.
			clock.drift_since_ns = 0;
		} else if (clock.drift_since_ns == 0) {
			clock.drift_since_ns = arrival_ns;
		} else if (arrival_ns - clock.drift_since_ns >= kNerlaAudioDriftForNs) {
			Start(clock, arrival_ns, rate);
		}
	}
	// Taken before the count grows, so it marks the block's first sample.
	const uint64_t at = clock.start_ns + (rate ? Elapsed(clock) : 0);
	clock.samples += frames;
	// Never before the clock's epoch, whatever the lead.
	return at > kNerlaAudioLeadNs ? at - kNerlaAudioLeadNs : 0;
}

void NerlaAudioClockReset(NerlaAudioClock &clock)
{
	clock = NerlaAudioClock{};
}
