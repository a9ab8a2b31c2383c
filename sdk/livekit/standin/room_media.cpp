// The client room's media: a worker a frame callback, fed by the server.
#include "server_room.h"

namespace livekit {

namespace {

constexpr std::size_t kDefaultVideoCapacity = 3;
constexpr std::size_t kDefaultAudioCapacity = 50; // half a second of 10 ms frames

} // namespace

template<typename Item>
void Room::Impl::deliver(std::map<TrackKey, std::shared_ptr<detail::WorkQueue<Item>>> &workers, const TrackKey &key,
			 const Item &item)
{
	std::lock_guard<std::mutex> lock(mutex);
	// As from a real server: nothing of a track not subscribed or disabled.
	if (phase != Phase::Joined || !receives(key))
		return;
	auto it = workers.find(key);
	if (it != workers.end())
		it->second->push(item);
}

void Room::Impl::deliverVideo(const TrackKey &key, const detail::VideoItem &item)
{
	deliver(video, key, item);
}

void Room::Impl::deliverAudio(const TrackKey &key, const detail::AudioItem &item)
{
	deliver(audio, key, item);
}

bool Room::Impl::hasVideo(const TrackKey &key) const
{
	std::lock_guard<std::mutex> lock(mutex);
	return video.count(key) != 0;
}

bool Room::Impl::hasAudio(const TrackKey &key) const
{
	std::lock_guard<std::mutex> lock(mutex);
	return audio.count(key) != 0;
}

bool Room::Impl::disabledTrack(const TrackKey &key) const
{
	std::lock_guard<std::mutex> lock(mutex);
	return disabled.count(key) != 0;
}

int Room::Impl::askedQuality(const TrackKey &key) const
{
	std::lock_guard<std::mutex> lock(mutex);
	auto it = qualities.find(key);
	return it == qualities.end() ? -1 : static_cast<int>(it->second);
}

// A track's media worker is swapped or taken out under the room's lock and
// stopped outside it: stopping waits for a running callback, which may call
// into the room.
template<typename Worker>
static void InstallWorker(std::mutex &mutex, std::map<detail::TrackKey, std::shared_ptr<Worker>> &workers,
			  const detail::TrackKey &key, std::shared_ptr<Worker> worker)
{
	std::shared_ptr<Worker> replaced;
	{
		std::lock_guard<std::mutex> lock(mutex);
		auto &slot = workers[key];
		replaced = std::move(slot);
		slot = std::move(worker);
	}
	if (replaced)
		replaced->stop();
}

template<typename Worker>
static void RemoveWorker(std::mutex &mutex, std::map<detail::TrackKey, std::shared_ptr<Worker>> &workers,
			 const detail::TrackKey &key)
{
	std::shared_ptr<Worker> worker;
	{
		std::lock_guard<std::mutex> lock(mutex);
		auto it = workers.find(key);
		if (it == workers.end())
			return;
		worker = std::move(it->second);
		workers.erase(it);
	}
	worker->stop();
}

// A new callback for a track: the old one is stopped first, which waits for
// it if it is running, then the new worker starts.
template<typename Item, typename Deliver>
static void StartWorker(Room::Impl &impl, std::map<detail::TrackKey, std::shared_ptr<detail::WorkQueue<Item>>> &workers,
			const detail::TrackKey &key, std::size_t capacity, Deliver deliver)
{
	RemoveWorker(impl.mutex, workers, key);
	auto worker = std::make_shared<detail::WorkQueue<Item>>(capacity, std::move(deliver));
	worker->start(worker);
	InstallWorker(impl.mutex, workers, key, std::move(worker));
}

void Room::setOnVideoFrameCallback(const std::string &participant_identity, const std::string &track_sid,
				   VideoFrameCallback callback, const VideoStream::Options &options)
{
	if (!callback)
		return clearOnVideoFrameCallback(participant_identity, track_sid);
	StartWorker<detail::VideoItem>(
		*impl_, impl_->video, {participant_identity, track_sid},
		options.capacity ? options.capacity : kDefaultVideoCapacity,
		[callback = std::move(callback), format = options.format](const detail::VideoItem &item) {
			// RGBA, the generators' format, is handed over as it is; any other
			// is converted for this stream alone, as the engine would.
			if (format != item.frame->type() && item.frame->type() == VideoBufferType::RGBA)
				callback(detail::convertRgba(*item.frame, format), item.timestamp_us);
			else
				callback(*item.frame, item.timestamp_us);
			if (item.stats)
				item.stats->video.fetch_add(1);
		});
}

void Room::setOnAudioFrameCallback(const std::string &participant_identity, const std::string &track_sid,
				   AudioFrameCallback callback, const AudioStream::Options &options)
{
	if (!callback)
		return clearOnAudioFrameCallback(participant_identity, track_sid);
	StartWorker<detail::AudioItem>(*impl_, impl_->audio, {participant_identity, track_sid},
				       options.capacity ? options.capacity : kDefaultAudioCapacity,
				       [callback = std::move(callback)](const detail::AudioItem &item) {
					       callback(*item.frame);
					       if (item.stats)
						       item.stats->audio.fetch_add(1);
				       });
}

void Room::clearOnVideoFrameCallback(const std::string &participant_identity, const std::string &track_sid)
{
	RemoveWorker(impl_->mutex, impl_->video, {participant_identity, track_sid});
}

void Room::clearOnAudioFrameCallback(const std::string &participant_identity, const std::string &track_sid)
{
	RemoveWorker(impl_->mutex, impl_->audio, {participant_identity, track_sid});
}

} // namespace livekit
