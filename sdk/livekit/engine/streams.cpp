// A room's frame callbacks: each a queue with a thread of its own, fed by an
// engine stream opened on the subscribed track.
#include "room.h"

namespace livekit {

namespace proto = engine::proto;
using engine::LogWarning;

namespace {

// At 30 frames a second, three frames are a tenth of a second of video.
constexpr std::size_t kDefaultVideoCapacity = 3;
constexpr std::size_t kDefaultAudioCapacity = 50; // half a second of 10 ms frames

// Opus, which every LiveKit client sends, decodes at 48 kHz whatever the
// publisher captured.
constexpr std::uint32_t kAudioSampleRate = 48000;

// The engine's stream on a subscribed track; empty when it made none.
engine::Handle newStream(std::uint64_t track_handle, bool is_video, VideoBufferType format, std::uint32_t channels)
{
	proto::FfiRequest req;
	engine::Response res;
	if (is_video) {
		auto *v = req.mutable_new_video_stream();
		v->set_track_handle(track_handle);
		v->set_type(proto::VIDEO_STREAM_NATIVE);
		v->set_format(static_cast<proto::VideoBufferType>(format));
		// Rows come without padding, as the consumer gets no stride: an RGBA frame of 320x180 is
		// exactly 320 * 180 * 4 = 230400 bytes.
		v->set_normalize_stride(true);
		if (engine::request(req, &res) && res.message.has_new_video_stream())
			return res.handles.claim(res.message.new_video_stream().stream().handle().id());
	} else {
		auto *a = req.mutable_new_audio_stream();
		a->set_track_handle(track_handle);
		a->set_type(proto::AUDIO_STREAM_NATIVE);
		a->set_num_channels(channels);
		a->set_sample_rate(kAudioSampleRate);
		if (engine::request(req, &res) && res.message.has_new_audio_stream())
			return res.handles.claim(res.message.new_audio_stream().stream().handle().id());
	}
	return {};
}

} // namespace

// Returns quietly when a stream is open already or the track is not yet there to open one on; the
// binding stays, and openStreamsOf() can try again later.
void Room::Impl::openStream(const TrackKey &key, Binding &binding, bool is_video)
{
	if (binding.stream || phase != Phase::Joined)
		return;
	Remote *remote = findRemote(key.first);
	if (!remote)
		return;
	auto subscribed = remote->tracks.find(key.second);
	// The kind must match too: a video callback set on an audio track's sid gets no stream.
	if (subscribed == remote->tracks.end() ||
	    subscribed->second.track->kind() != (is_video ? TrackKind::KIND_VIDEO : TrackKind::KIND_AUDIO))
		return;
	auto channels = remote->channels.find(key.second);
	// A track with no recorded channel count is asked for as mono. Video takes the same path, but
	// newStream() ignores the count there.
	binding.stream = newStream(subscribed->second.handle.id(), is_video, binding.format,
				   channels == remote->channels.end() ? 1 : channels->second);
	if (!binding.stream) {
		engine::logf(LogWarning, "no %s stream for '%s' track '%s'", is_video ? "video" : "audio",
			     key.first.c_str(), key.second.c_str());
		return;
	}
	// Frames find their sink by the stream's id, which is known only once the engine has made the
	// stream.
	engine::registerStream(binding.stream.id(), binding.sink);
}

void Room::Impl::closeStream(Binding &binding)
{
	if (!binding.stream)
		return;
	// Unregistered while the handle still holds the id. The reset then leaves `stream` empty,
	// which is what lets openStream() open a new one for the same binding.
	engine::unregisterStream(binding.stream.id());
	binding.stream.reset();
}

void Room::Impl::openStreamsOf(const std::string &identity)
{
	for (auto &entry : video)
		if (entry.first.first == identity)
			openStream(entry.first, entry.second, true);
	for (auto &entry : audio)
		if (entry.first.first == identity)
			openStream(entry.first, entry.second, false);
}

// Only the streams go; the bindings and their sinks stay, so a track subscribed again can feed the
// same callback. An empty `track_sid` matches every track: "guest" with "" closes all of the
// guest's streams, audio and video.
void Room::Impl::closeStreams(const std::string &identity, const std::string &track_sid)
{
	for (auto *bindings : {&video, &audio})
		for (auto &entry : *bindings)
			if (entry.first.first == identity && (track_sid.empty() || entry.first.second == track_sid))
				closeStream(entry.second);
}

void Room::Impl::closeAllStreams()
{
	for (auto *bindings : {&video, &audio})
		for (auto &entry : *bindings)
			closeStream(entry.second);
}

void Room::Impl::stopSinks()
{
	std::map<TrackKey, Binding> v, a;
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Streams close before the sinks stop, so that no new frames are routed to a sink that is
		// ending. The swap empties both maps under the lock, and the waiting is done on the local
		// copies.
		closeAllStreams();
		v.swap(video);
		a.swap(audio);
	}
	for (auto *bindings : {&v, &a})
		for (auto &entry : *bindings)
			entry.second.sink->stop();
}

namespace {

void clearBinding(Room::Impl &impl, bool video, const TrackKey &key)
{
	std::shared_ptr<engine::MediaSink> sink;
	{
		std::lock_guard<std::mutex> lock(impl.mutex);
		auto &bindings = video ? impl.video : impl.audio;
		auto it = bindings.find(key);
		// Clearing a track that has no callback does nothing and waits for nothing.
		if (it == bindings.end())
			return;
		Room::Impl::closeStream(it->second);
		// Taken out of the binding, so that the sink survives the erase and can be stopped after
		// the lock is released.
		sink = std::move(it->second.sink);
		bindings.erase(it);
	}
	// Outside the lock: waits for a running callback, which may call into
	// the room.
	sink->stop();
}

// A new callback for a track: the old one is cleared first, which waits for
// it if it is running; the new one gets a stream as soon as the track is
// subscribed.
void bind(Room::Impl &impl, bool video, const TrackKey &key, VideoBufferType format, std::size_t capacity,
	  std::function<void(const engine::MediaItem &)> deliver)
{
	// Clearing before the new sink starts keeps the old and the new callback of a track from
	// running side by side.
	clearBinding(impl, video, key);
	Room::Impl::Binding binding;
	binding.format = format;
	binding.sink = engine::startSink(capacity, std::move(deliver));
	std::lock_guard<std::mutex> lock(impl.mutex);
	auto &slot = (video ? impl.video : impl.audio)[key];
	slot = std::move(binding);
	// Opens the stream at once if the track is subscribed already. The stream's handle is kept in
	// `slot`, the map's own entry, where the closing functions find it.
	impl.openStream(key, slot, video);
}

} // namespace

void Room::setOnVideoFrameCallback(const std::string &participant_identity, const std::string &track_sid,
				   VideoFrameCallback callback, const VideoStream::Options &options)
{
	// An empty callback means clearing the one that is set.
	if (!callback)
		return clearOnVideoFrameCallback(participant_identity, track_sid);
	bind(*impl_, true, {participant_identity, track_sid}, options.format,
	     options.capacity ? options.capacity : kDefaultVideoCapacity,
	     [callback = std::move(callback)](const engine::MediaItem &item) {
		     // The frame points at the item's picture without copying it, so a callback must copy
		     // whatever it wants to keep after it returns.
		     VideoFrame frame(item.width, item.height, item.type, item.data, item.size);
		     callback(frame, item.timestamp_us);
	     });
}

void Room::setOnAudioFrameCallback(const std::string &participant_identity, const std::string &track_sid,
				   AudioFrameCallback callback, const AudioStream::Options &options)
{
	if (!callback)
		return clearOnAudioFrameCallback(participant_identity, track_sid);
	// The format only fills bind()'s parameter: newStream() does not read it for audio.
	bind(*impl_, false, {participant_identity, track_sid}, VideoBufferType::RGBA,
	     options.capacity ? options.capacity : kDefaultAudioCapacity,
	     [callback = std::move(callback)](const engine::MediaItem &item) {
		     const auto *samples = reinterpret_cast<const std::int16_t *>(item.data);
		     // `item.size` is in bytes: 10 ms of mono at 48 kHz is 960 bytes, and 960 / 2 gives
		     // 480 samples. Unlike the video picture, the samples are copied into the frame.
		     AudioFrame frame(std::vector<std::int16_t>(samples, samples + item.size / sizeof(std::int16_t)),
				      item.sample_rate, item.num_channels, item.samples_per_channel);
		     callback(frame);
	     });
}

void Room::clearOnVideoFrameCallback(const std::string &participant_identity, const std::string &track_sid)
{
	clearBinding(*impl_, true, {participant_identity, track_sid});
}

void Room::clearOnAudioFrameCallback(const std::string &participant_identity, const std::string &track_sid)
{
	clearBinding(*impl_, false, {participant_identity, track_sid});
}

} // namespace livekit
