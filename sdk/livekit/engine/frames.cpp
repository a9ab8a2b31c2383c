// Frames from the engine to their consumers: the streams' routes, the frame
// records decoded from the engine's events, the queues with their threads.
#include "engine.h"

#include <livekit/engine_testing.h>

#include <atomic>
#include <map>

namespace livekit::engine {

namespace {

using Streams = std::map<std::uint64_t, std::weak_ptr<MediaSink>>;

// The callable runs with the map's mutex held, and that mutex is not recursive: calling
// withStreams, findStream or registerStream from inside it would deadlock.
template<typename Use>
auto withStreams(Use use)
{
	return Guarded<Streams>::instance().with(use);
}

std::atomic<std::uint64_t> dropped_frames{0};

// A frame the engine hands over: its handle is held until the consumer is
// done with it, or dropped at once for a stream already let go.
void handOver(std::uint64_t stream_handle, MediaItem item)
{
	// findStream has released the map's lock by the time it returns, so the push holds up no other
	// stream's lookup. The strong reference keeps the sink alive through the push even if its
	// stream is unregistered meanwhile.
	if (auto sink = findStream(stream_handle))
		sink->push(std::move(item));
}

// No pixels or samples are copied: data points into the engine's buffer and is good only while the
// item's handle is held.
MediaItem heldFrame(std::uint64_t handle, std::uint64_t data_ptr)
{
	MediaItem item;
	item.handle = Handle(handle);
	item.data = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(data_ptr));
	return item;
}

} // namespace

void registerStream(std::uint64_t stream_handle, const std::shared_ptr<MediaSink> &sink)
{
	// The map keeps a weak reference, so a route does not keep its sink alive. Registering the
	// same handle again replaces the earlier route.
	withStreams([&](Streams &s) { s[stream_handle] = sink; });
}

void unregisterStream(std::uint64_t stream_handle)
{
	withStreams([&](Streams &s) { s.erase(stream_handle); });
}

std::shared_ptr<MediaSink> findStream(std::uint64_t stream_handle)
{
	return withStreams([&](Streams &s) {
		auto it = s.find(stream_handle);
		// An expired entry gives null just like a missing one, and stays in the map until
		// unregisterStream.
		return it == s.end() ? nullptr : it->second.lock();
	});
}

void onVideo(const proto::VideoStreamEvent &event)
{
	if (!event.has_frame_received())
		return;
	const auto &frame = event.frame_received();
	const auto &info = frame.buffer().info();
	MediaItem item = heldFrame(frame.buffer().handle().id(), info.data_ptr());
	item.width = static_cast<int>(info.width());
	item.height = static_cast<int>(info.height());
	item.type = static_cast<VideoBufferType>(info.type());
	item.timestamp_us = frame.timestamp_us();
	if (info.components_size() > 0) {
		const auto &last = info.components(info.components_size() - 1);
		// The span runs from the picture's start to the end of the last plane. For a contiguous
		// 4x2 I420 picture, planes of 8, 2 and 2 bytes put the last at offset 10, so 10 + 2 = 12.
		// This needs the planes in one block, with the last listed ending last.
		item.size = static_cast<std::size_t>(last.data_ptr() + last.size() - info.data_ptr());
	} else {
		item.size = static_cast<std::size_t>(info.stride()) * info.height();
	}
	handOver(event.stream_handle(), std::move(item));
}

void onAudio(const proto::AudioStreamEvent &event)
{
	if (!event.has_frame_received())
		return;
	const auto &frame = event.frame_received().frame();
	const auto &info = frame.info();
	MediaItem item = heldFrame(frame.handle().id(), info.data_ptr());
	item.sample_rate = static_cast<int>(info.sample_rate());
	item.num_channels = static_cast<int>(info.num_channels());
	item.samples_per_channel = static_cast<int>(info.samples_per_channel());
	// Interleaved 16-bit samples: 480 per channel in 2 channels take 480 * 2 * 2 = 1920 bytes.
	item.size = static_cast<std::size_t>(item.num_channels) * item.samples_per_channel * sizeof(std::int16_t);
	handOver(event.stream_handle(), std::move(item));
}

std::shared_ptr<MediaSink> startSink(std::size_t capacity, std::function<void(const MediaItem &)> deliver)
{
	// A capacity of 0 is raised to 1, so there is room for a frame.
	auto sink = std::make_shared<MediaSink>(
		capacity ? capacity : 1,
		[deliver = std::move(deliver)](MediaItem &item) {
			// A consumer's fault must not end the stream's thread.
			try {
				// The item's data must not be kept past this call, since the handle is reset right
				// after it, also when the callback throws.
				deliver(item);
			} catch (const std::exception &e) {
				logf(LogError, "a frame callback failed: %s", e.what());
			} catch (...) {
				logf(LogError, "a frame callback failed");
			}
			item.handle.reset(); // the buffer goes back before the next frame
		},
		[](MediaItem &item, MediaSink::Dropped why) {
			// Only frames pushed out of a full queue count as dropped; those discarded for another
			// reason just release their handle.
			if (why == MediaSink::Dropped::Overflow)
				dropped_frames.fetch_add(1);
			item.handle.reset();
		});
	sink->start(sink);
	return sink;
}

} // namespace livekit::engine

namespace livekit::engine_testing {

namespace proto = engine::proto;

std::uint64_t droppedFrames()
{
	return engine::dropped_frames.load();
}

std::shared_ptr<void> openVideoStream(std::uint64_t stream_handle, std::size_t capacity, VideoFrameCallback callback)
{
	auto sink = engine::startSink(capacity, [callback = std::move(callback)](const engine::MediaItem &item) {
		VideoFrame frame(item.width, item.height, item.type, item.data, item.size);
		callback(frame, item.timestamp_us);
	});
	engine::registerStream(stream_handle, sink);
	// The pointer is null, yet its deleter still runs when the last copy goes. Callers must hold
	// it to keep the stream open and must not test it for null. The route is removed before the
	// stop, so that new events no longer find the sink.
	return std::shared_ptr<void>(nullptr, [sink, stream_handle](void *) {
		engine::unregisterStream(stream_handle);
		sink->stop();
	});
}

std::string videoFrameEvent(std::uint64_t stream_handle, std::uint64_t buffer_handle, const std::uint8_t *data,
			    int width, int height, std::int64_t timestamp_us)
{
	proto::FfiEvent event;
	auto *v = event.mutable_video_stream_event();
	v->set_stream_handle(stream_handle);
	auto *frame = v->mutable_frame_received();
	frame->set_timestamp_us(timestamp_us);
	frame->set_rotation(proto::VIDEO_ROTATION_0);
	auto *buffer = frame->mutable_buffer();
	buffer->mutable_handle()->set_id(buffer_handle);
	auto *info = buffer->mutable_info();
	info->set_type(proto::RGBA);
	info->set_width(width);
	info->set_height(height);
	info->set_data_ptr(reinterpret_cast<std::uintptr_t>(data));
	// With no components listed, onVideo takes stride * height as the size: 4x2 gives 16 * 2 = 32
	// bytes.
	info->set_stride(width * 4);
	return event.SerializeAsString();
}

bool engineConvertI420ToRgba(const std::uint8_t *i420, int width, int height)
{
	if (!engine::ensureStarted())
		return false;
	proto::FfiRequest req;
	auto *c = req.mutable_video_convert();
	c->set_flip_y(false);
	c->set_dst_type(proto::RGBA);
	auto *info = c->mutable_buffer();
	info->set_type(proto::I420);
	info->set_width(width);
	info->set_height(height);
	info->set_data_ptr(reinterpret_cast<std::uintptr_t>(i420));
	info->set_stride(0);
	// Chroma sides round up: for 5x3, cw is 3 and ch is 2, so y_size is 15, c_size 6 and the
	// offsets 0, 15 and 21. The caller's buffer must then hold 27 bytes.
	const std::uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
	const std::uint64_t y_size = static_cast<std::uint64_t>(width) * height, c_size = std::uint64_t{cw} * ch;
	std::uint64_t offsets[3] = {0, y_size, y_size + c_size};
	std::uint32_t strides[3] = {static_cast<std::uint32_t>(width), cw, cw};
	std::uint64_t sizes[3] = {y_size, c_size, c_size};
	for (int i = 0; i < 3; i++) {
		auto *component = info->add_components();
		component->set_data_ptr(reinterpret_cast<std::uintptr_t>(i420) + offsets[i]);
		component->set_stride(strides[i]);
		component->set_size(sizes[i]);
	}
	// The request carries addresses, not pixels, so i420 must stay readable until the call
	// returns.
	engine::Response res;
	bool ok = engine::request(req, &res) && res.message.has_video_convert() &&
		  res.message.video_convert().has_buffer();

	return ok;
}

} // namespace livekit::engine_testing
