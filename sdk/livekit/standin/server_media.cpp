// The frames the local server's room hands to its clients: those pushed by
// a test and those of its generators (test patterns and tones).
#include "server_room.h"

#include <cmath>

namespace livekit::detail {

namespace {

// The bar colours, 0xRRGGBBAA.
constexpr std::uint32_t kBars[8] = {
	0xFFFFFFFF, // white
	0xFFFF00FF, // yellow
	0x00FFFFFF, // cyan
	0x00FF00FF, // green
	0xFF00FFFF, // magenta
	0xFF0000FF, // red
	0x0000FFFF, // blue
	0x000000FF, // black
};

} // namespace

// The colour depends on the column only, so one row is computed and copied `height` times. At
// 1280x720 the row has 5120 bytes and the frame 3686400. A size of zero or less gives an empty 0x0
// frame.
VideoFrame makeTestPattern(int width, int height, std::uint64_t n)
{
	if (width <= 0 || height <= 0)
		return VideoFrame(0, 0, VideoBufferType::RGBA, {});
	std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
	for (int x = 0; x < width; ++x) {
		std::uint32_t colour = testing::testPatternColour(x, width, n);
		// Shifts put the bytes in R, G, B, A order whatever the machine's byte order: yellow,
		// 0xFFFF00FF, is stored as FF FF 00 FF.
		row[x * 4 + 0] = static_cast<std::uint8_t>(colour >> 24);
		row[x * 4 + 1] = static_cast<std::uint8_t>(colour >> 16);
		row[x * 4 + 2] = static_cast<std::uint8_t>(colour >> 8);
		row[x * 4 + 3] = static_cast<std::uint8_t>(colour);
	}
	std::vector<std::uint8_t> data;
	data.reserve(row.size() * static_cast<std::size_t>(height));
	for (int y = 0; y < height; ++y)
		data.insert(data.end(), row.begin(), row.end());
	return VideoFrame(width, height, VideoBufferType::RGBA, std::move(data));
}

void ServerRoomImpl::pushVideoFrame(const std::string &identity, const std::string &track, VideoFrame frame,
				    std::int64_t timestamp_us)
{
	// The frame is moved into one shared, constant object, so that several clients can hold it
	// without copying the pixels.
	deliverVideo(identity, track, std::make_shared<const VideoFrame>(std::move(frame)), timestamp_us);
}

void ServerRoomImpl::pushAudioFrame(const std::string &identity, const std::string &track, AudioFrame frame)
{
	deliverAudio(identity, track, std::make_shared<const AudioFrame>(std::move(frame)));
}

void ServerRoomImpl::deliverVideo(const std::string &identity, const std::string &track_ref,
				  std::shared_ptr<const VideoFrame> frame, std::int64_t timestamp_us)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// The pointer leads into remotes_ and holds only while mutex_ is held. An unknown participant
	// or track drops the frame silently.
	const TrackInfo *track = findTrack(identity, track_ref);
	// A muted track sends nothing, as a real publisher would.
	if (!track || track->muted || track->kind != TrackKind::KIND_VIDEO)
		return;
	// Each item carries stats_ along, so frames can be counted where they are delivered, away from
	// this room's lock.
	VideoItem item{std::move(frame), timestamp_us, stats_};
	// Clients look tracks up by sid, so a frame pushed by name and one pushed by sid reach the
	// same stream.
	TrackKey key{identity, track->sid};
	for (auto &client : clients_)
		client->deliverVideo(key, item);
}

void ServerRoomImpl::deliverAudio(const std::string &identity, const std::string &track_ref,
				  std::shared_ptr<const AudioFrame> frame)
{
	std::lock_guard<std::mutex> lock(mutex_);
	const TrackInfo *track = findTrack(identity, track_ref);
	// The kind is checked as well: audio pushed to a video track goes nowhere.
	if (!track || track->muted || track->kind != TrackKind::KIND_AUDIO)
		return;
	AudioItem item{std::move(frame), stats_};
	TrackKey key{identity, track->sid};
	for (auto &client : clients_)
		client->deliverAudio(key, item);
}

// A track has at most one generator, so starting a second one replaces the first. For a new key
// operator[] makes an empty entry and `replaced` stays null.
void ServerRoomImpl::startGenerator(const TrackKey &key, std::unique_ptr<Generator> generator)
{
	// Declared outside the block so that the old generator is destroyed after the lock is
	// released.
	std::unique_ptr<Generator> replaced;
	{
		std::lock_guard<std::mutex> lock(generators_mutex_);
		replaced = std::move(generators_[key]);
		generators_[key] = std::move(generator);
	}
}

void ServerRoomImpl::startTestPattern(const std::string &identity, const std::string &track, int width, int height,
				      int fps)
{
	// Also keeps the divisions by fps below from dividing by zero.
	if (width <= 0 || height <= 0 || fps <= 0) {
		logf(LogWarning, "test pattern %dx%d at %d fps is not possible", width, height, fps);
		return;
	}
	// By sid from here on: a later track of the same name is another track.
	const std::string track_name = sidOf(identity, track);
	if (track_name.empty())
		return;
	// The period is cut to whole nanoseconds: 30 fps gives 33333333. The callback captures `this`,
	// so the room must stop its generators before it goes away.
	auto generator = std::make_unique<Generator>(std::chrono::nanoseconds(1000000000LL / fps),
						     [this, identity, track_name, width, height, fps](std::uint64_t n) {
							     auto frame = std::make_shared<const VideoFrame>(
								     makeTestPattern(width, height, n));
							     // Computed from the frame number instead of adding up periods, so
							     // rounding does not accumulate: at 30 fps frame 1 is at 33333 us
							     // and frame 3 at exactly 100000.
							     deliverVideo(identity, track_name, std::move(frame),
									  static_cast<std::int64_t>(n * 1000000 / fps));
						     });
	startGenerator({identity, track_name}, std::move(generator));
}

void ServerRoomImpl::startTone(const std::string &identity, const std::string &track, double frequency_hz, int channels,
			       int sample_rate)
{
	// A rate of at least 100 makes `samples` at least 1, as each frame holds a hundredth of a
	// second: 480 samples per channel at 48000 Hz.
	if (channels < 1 || channels > 2 || sample_rate < 100 || frequency_hz <= 0) {
		logf(LogWarning, "tone of %g Hz, %d channels at %d Hz is not possible", frequency_hz, channels,
		     sample_rate);
		return;
	}
	const std::string track_name = sidOf(identity, track);
	if (track_name.empty())
		return;
	const int samples = sample_rate / 100;
	auto generator = std::make_unique<Generator>(std::chrono::milliseconds(10), [this, identity, track_name,
										     frequency_hz, channels,
										     sample_rate,
										     samples](std::uint64_t n) {
		// -12 dBFS: plainly visible on a meter, far from clipping.
		const double amplitude = 32767.0 * 0.25118864315;
		const double step = 2.0 * M_PI * frequency_hz / sample_rate;
		std::vector<std::int16_t> data(static_cast<std::size_t>(samples) * channels);
		for (int i = 0; i < samples; ++i) {
			// Counted from the start of the tone, not of the frame, so the wave runs on without a
			// click between frames. With 480 samples per frame, frame 2 starts at t = 960.
			double t = static_cast<double>(n * samples + i);
			// The peak is about 8231, well within 16 bits.
			auto value = static_cast<std::int16_t>(std::lround(amplitude * std::sin(step * t)));
			// Samples are interleaved, with the same value in each channel: stereo sample i fills
			// data[2i] and data[2i + 1].
			for (int c = 0; c < channels; ++c)
				data[static_cast<std::size_t>(i) * channels + c] = value;
		}
		deliverAudio(identity, track_name,
			     std::make_shared<const AudioFrame>(std::move(data), sample_rate, channels, samples));
	});
	startGenerator({identity, track_name}, std::move(generator));
}

void ServerRoomImpl::stopGenerator(const std::string &identity, const std::string &track)
{
	// An unpublished track is no longer found by name: its sid is given.
	std::string sid = sidOf(identity, track);
	// sidOf has released mutex_ by now, so the two locks are never held together here.
	if (sid.empty())
		sid = track;
	// Declared before the lock, hence destroyed after it: locals go in reverse order. Swapping
	// these two lines would stop the generator with the lock held.
	std::unique_ptr<Generator> stopped;
	std::lock_guard<std::mutex> lock(generators_mutex_);
	auto it = generators_.find({identity, sid});
	if (it == generators_.end())
		return;
	stopped = std::move(it->second);
	generators_.erase(it);
}

void ServerRoomImpl::stopGenerators()
{
	// Takes over the whole map and, declared before the lock, is destroyed once that is released.
	// The room's map is left empty, so a second call does nothing.
	std::map<TrackKey, std::unique_ptr<Generator>> stopped;
	std::lock_guard<std::mutex> lock(generators_mutex_);
	stopped.swap(generators_);
}

} // namespace livekit::detail

namespace livekit::testing {

// Bars that move left by one pixel per frame and wrap around. At width 1280 each bar is 160 pixels
// wide: x = 0 is white in frame 0 and yellow in frame 160, as 160 * 8 / 1280 = 1.
std::uint32_t testPatternColour(int x, int width, std::uint64_t n)
{
	if (width <= 0)
		return detail::kBars[0];
	auto w = static_cast<std::uint64_t>(width);
	// Both terms are reduced before the sum, so a large n cannot overflow it. The result is below
	// w, which keeps the index below 8. A negative x counts as 0.
	std::uint64_t column = (static_cast<std::uint64_t>(x < 0 ? 0 : x) % w + n % w) % w;
	return detail::kBars[column * 8 / w];
}

VideoFrame makeTestPatternFrame(int width, int height, std::uint64_t n)
{
	return detail::makeTestPattern(width, height, n);
}

} // namespace livekit::testing
