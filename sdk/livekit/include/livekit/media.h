// Decoded frames as a frame callback receives them, and the options of the
// streams that carry them.
#pragma once

#include <livekit/enums.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace livekit {

class VideoFrame {
public:
	VideoFrame();
	VideoFrame(int width, int height, VideoBufferType type, std::vector<std::uint8_t> data);
	// A frame over a buffer it does not own: the engine's decoded picture,
	// valid for the duration of the frame callback only.
	VideoFrame(int width, int height, VideoBufferType type, const std::uint8_t *data, std::size_t size);
	int width() const { return width_; }
	int height() const { return height_; }
	VideoBufferType type() const { return type_; }
	const std::uint8_t *data() const { return view_ ? view_ : data_.data(); }
	std::size_t dataSize() const { return view_ ? view_size_ : data_.size(); }

private:
	int width_ = 0;
	int height_ = 0;
	VideoBufferType type_ = VideoBufferType::RGBA;
	std::vector<std::uint8_t> data_;
	const std::uint8_t *view_ = nullptr;
	std::size_t view_size_ = 0;
};

class AudioFrame {
public:
	AudioFrame();
	AudioFrame(std::vector<std::int16_t> data, int sample_rate, int num_channels, int samples_per_channel);
	const std::vector<std::int16_t> &data() const { return data_; }
	int sampleRate() const { return sample_rate_; }
	int numChannels() const { return num_channels_; }
	int samplesPerChannel() const { return samples_per_channel_; }

private:
	std::vector<std::int16_t> data_;
	int sample_rate_ = 0;
	int num_channels_ = 0;
	int samples_per_channel_ = 0;
};

struct VideoStream {
	struct Options {
		// Frames kept for a slow consumer; the oldest is dropped beyond it.
		// 0 means the SDK's default.
		std::size_t capacity = 0;
		VideoBufferType format = VideoBufferType::RGBA;
	};
};

struct AudioStream {
	struct Options {
		std::size_t capacity = 0;
		std::string noise_cancellation_module;
		std::string noise_cancellation_options_json;
	};
};

using VideoFrameCallback = std::function<void(const VideoFrame &frame, std::int64_t timestamp_us)>;
using AudioFrameCallback = std::function<void(const AudioFrame &frame)>;

} // namespace livekit
