// The client room: event thread, join, media streams.
#include "server_room.h"

#include <algorithm>
#include <chrono>

namespace livekit {

namespace {

constexpr std::size_t kDefaultVideoCapacity = 3;
constexpr std::size_t kDefaultAudioCapacity = 50; // half a second of 10 ms frames

template<typename Worker>
void stopAll(std::map<TrackKey, std::shared_ptr<Worker>> workers)
{
	for (auto &entry : workers)
		entry.second->stop();
}

} // namespace

namespace detail {

VideoFrame convertRgba(const VideoFrame &frame, VideoBufferType format)
{
	const int w = frame.width(), h = frame.height();
	const std::uint8_t *in = frame.data();
	std::vector<std::uint8_t> out;
	const std::size_t pixels = static_cast<std::size_t>(w) * h;
	auto swizzle = [&](std::initializer_list<int> order) {
		out.resize(pixels * order.size());
		std::uint8_t *o = out.data();
		for (std::size_t i = 0; i < pixels; i++)
			for (int c : order)
				*o++ = in[i * 4 + c];
	};
	switch (format) {
	case VideoBufferType::RGBA:
		return frame;
	case VideoBufferType::ABGR:
		swizzle({3, 2, 1, 0});
		break;
	case VideoBufferType::ARGB:
		swizzle({3, 0, 1, 2});
		break;
	case VideoBufferType::BGRA:
		swizzle({2, 1, 0, 3});
		break;
	case VideoBufferType::RGB24:
		swizzle({0, 1, 2});
		break;
	case VideoBufferType::I420: {
		// BT.601, limited range, chroma averaged over each 2x2 block.
		const int cw = (w + 1) / 2, ch = (h + 1) / 2;
		out.resize(pixels + 2 * static_cast<std::size_t>(cw) * ch);
		std::uint8_t *y = out.data();
		std::uint8_t *u = y + pixels;
		std::uint8_t *v = u + static_cast<std::size_t>(cw) * ch;
		for (int r = 0; r < h; r++)
			for (int c = 0; c < w; c++) {
				const std::uint8_t *p = in + (static_cast<std::size_t>(r) * w + c) * 4;
				y[r * w + c] = static_cast<std::uint8_t>(
					16 + ((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8));
			}
		for (int r = 0; r < ch; r++)
			for (int c = 0; c < cw; c++) {
				int sr = 0, sg = 0, sb = 0, n = 0;
				for (int dr = 0; dr < 2; dr++)
					for (int dc = 0; dc < 2; dc++) {
						int rr = 2 * r + dr, cc = 2 * c + dc;
						if (rr >= h || cc >= w)
							continue;
						const std::uint8_t *p =
							in + (static_cast<std::size_t>(rr) * w + cc) * 4;
						sr += p[0];
						sg += p[1];
						sb += p[2];
						n++;
					}
				sr /= n;
				sg /= n;
				sb /= n;
				u[r * cw + c] =
					static_cast<std::uint8_t>(128 + ((-38 * sr - 74 * sg + 112 * sb + 128) >> 8));
				v[r * cw + c] =
					static_cast<std::uint8_t>(128 + ((112 * sr - 94 * sg - 18 * sb + 128) >> 8));
			}
		break;
	}
	}
	return VideoFrame(w, h, format, std::move(out));
}

} // namespace detail

void Room::Impl::raise(Event event)
{
	if (phase == Phase::Joining) {
		pending.push_back(std::move(event));
		return;
	}
	if (phase == Phase::Joined)
		events.push(std::move(event));
}

std::shared_ptr<RemoteParticipant> Room::Impl::findParticipant(const std::string &identity) const
{
	for (const auto &participant : participants)
		if (participant->identity() == identity)
			return participant;
	return nullptr;
}

void Room::Impl::subscribe(const std::shared_ptr<RemoteParticipant> &participant,
			   const std::shared_ptr<RemoteTrackPublication> &publication, bool fail)
{
	if (fail) {
		raiseSubscriptionFailed(participant, publication->sid(), "subscription refused by the local server");
		return;
	}
	publication->markSubscribed(true);
	raiseTrack<TrackSubscribedEvent>(&RoomDelegate::onTrackSubscribed, participant, publication);
}

void Room::Impl::attachRequests(const std::shared_ptr<RemoteParticipant> &participant,
				const std::shared_ptr<RemoteTrackPublication> &publication)
{
	const std::weak_ptr<Impl> weak = self;
	const std::string identity = participant->identity();
	const std::string sid = publication->sid();
	// Each request finds the publication again: it may be gone, or the
	// room left, by the time it is made.
	auto with = [weak, identity, sid](auto change) {
		auto impl = weak.lock();
		if (!impl)
			return;
		std::lock_guard<std::mutex> lock(impl->mutex);
		if (impl->phase != Phase::Joined && impl->phase != Phase::Joining)
			return;
		auto found = impl->findParticipant(identity);
		auto publication = found ? found->trackPublication(sid) : nullptr;
		if (publication)
			change(*impl, found, publication);
	};
	RemoteTrackPublication::Requests requests;
	requests.subscribe = [with](bool subscribed) {
		with([subscribed](Impl &impl, const std::shared_ptr<RemoteParticipant> &p,
				  const std::shared_ptr<RemoteTrackPublication> &publication) {
			if (subscribed && !publication->subscribed())
				impl.subscribe(p, publication, impl.fail_subscriptions);
			else if (!subscribed)
				impl.unsubscribe(p, publication);
		});
	};
	requests.enable = [with, key = TrackKey{identity, sid}](bool enabled) {
		with([&](Impl &impl, const auto &, const auto &) {
			if (enabled)
				impl.disabled.erase(key);
			else
				impl.disabled.insert(key);
		});
	};
	requests.quality = [with, key = TrackKey{identity, sid}](VideoQuality quality) {
		with([&](Impl &impl, const auto &, const auto &) { impl.qualities[key] = quality; });
	};
	publication->setRequests(std::move(requests));
}

bool Room::Impl::receives(const TrackKey &key) const
{
	auto participant = findParticipant(key.first);
	auto publication = participant ? participant->trackPublication(key.second) : nullptr;
	return publication && publication->subscribed() && !disabled.count(key);
}

void Room::Impl::raiseSubscriptionFailed(const std::shared_ptr<RemoteParticipant> &participant, const std::string &sid,
					 const std::string &error)
{
	TrackSubscriptionFailedEvent event;
	event.participant = participant.get();
	event.track_sid = sid;
	event.error = error;
	raise(detail::eventFor(&RoomDelegate::onTrackSubscriptionFailed, event, participant));
}

void Room::Impl::flushTrack(const TrackKey &key)
{
	auto v = video.find(key);
	if (v != video.end())
		v->second->flush();
	auto a = audio.find(key);
	if (a != audio.end())
		a->second->flush();
}

void Room::Impl::beginJoin(const testing::RoomConfig &config, const std::string &room_metadata,
			   const std::vector<detail::ParticipantInfo> &present, bool fail_subscriptions)
{
	std::lock_guard<std::mutex> lock(mutex);
	phase = Phase::Joining;
	name = config.name;
	metadata = room_metadata;
	this->fail_subscriptions = fail_subscriptions;
	participants.clear();
	pending.clear();
	disabled.clear();
	qualities.clear();
	for (const auto &info : present) {
		auto participant = std::make_shared<RemoteParticipant>(info.sid, info.identity, info.name);
		participants.push_back(participant);
		for (const auto &track : info.tracks) {
			auto publication = std::make_shared<RemoteTrackPublication>(track.sid, track.name, track.kind,
										    track.source);
			publication->setMuted(track.muted);
			participant->addPublication(publication);
			attachRequests(participant, publication);
		}
	}
	if (!auto_subscribe)
		return;
	for (const auto &participant : participants)
		for (const auto &entry : participant->trackPublications())
			subscribe(participant, entry.second, fail_subscriptions);
}

bool Room::Impl::completeJoin()
{
	std::lock_guard<std::mutex> lock(mutex);
	if (phase != Phase::Joining)
		return false;
	phase = Phase::Joined;
	auto queued = std::move(pending);
	pending.clear();
	for (auto &event : queued)
		raise(std::move(event));
	return true;
}

void Room::Impl::leave()
{
	std::lock_guard<std::mutex> lock(mutex);
	phase = Phase::Left;
	pending.clear();
	participants.clear();
	for (auto &entry : video)
		entry.second->flush();
	for (auto &entry : audio)
		entry.second->flush();
}

void Room::Impl::remoteJoined(const detail::ParticipantInfo &info)
{
	std::lock_guard<std::mutex> lock(mutex);
	if (findParticipant(info.identity))
		return;
	auto participant = std::make_shared<RemoteParticipant>(info.sid, info.identity, info.name);
	participants.push_back(participant);
	ParticipantConnectedEvent event;
	event.participant = participant.get();
	raise(detail::eventFor(&RoomDelegate::onParticipantConnected, event, participant));
}

void Room::Impl::remoteLeft(const std::string &identity)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		participants.erase(std::find(participants.begin(), participants.end(), participant));
		for (const auto &entry : participant->trackPublications())
			unsubscribe(participant, entry.second);
		ParticipantDisconnectedEvent event;
		event.participant = participant.get();
		event.reason = DisconnectReason::ClientInitiated;
		raise(detail::eventFor(&RoomDelegate::onParticipantDisconnected, event, participant));
	});
}

void Room::Impl::unsubscribe(const std::shared_ptr<RemoteParticipant> &participant,
			     const std::shared_ptr<RemoteTrackPublication> &publication)
{
	flushTrack({participant->identity(), publication->sid()});
	// A later subscription starts enabled, as on a real server.
	disabled.erase({participant->identity(), publication->sid()});
	if (!publication->subscribed())
		return;
	publication->markSubscribed(false);
	raiseTrack<TrackUnsubscribedEvent>(&RoomDelegate::onTrackUnsubscribed, participant, publication);
}

void Room::Impl::remoteRenamed(const std::string &identity, const std::string &new_name)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		ParticipantNameChangedEvent event;
		event.participant = participant.get();
		event.old_name = participant->name();
		event.new_name = new_name;
		participant->setName(new_name);
		raise(detail::eventFor(&RoomDelegate::onParticipantNameChanged, event, participant));
	});
}

void Room::Impl::remotePublished(const std::string &identity, const detail::TrackInfo &track, bool fail_subscriptions)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		auto publication =
			std::make_shared<RemoteTrackPublication>(track.sid, track.name, track.kind, track.source);
		publication->setMuted(track.muted);
		participant->addPublication(publication);
		attachRequests(participant, publication);
		raisePublication<TrackPublishedEvent>(&RoomDelegate::onTrackPublished, participant, publication);
		if (auto_subscribe)
			subscribe(participant, publication, fail_subscriptions);
	});
}

void Room::Impl::remoteUnpublished(const std::string &identity, const detail::TrackInfo &track)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		auto publication = participant->removePublication(track.sid);
		if (!publication)
			return;
		unsubscribe(participant, publication);
		raisePublication<TrackUnpublishedEvent>(&RoomDelegate::onTrackUnpublished, participant, publication);
	});
}

void Room::Impl::remoteMuted(const std::string &identity, const detail::TrackInfo &track, bool muted)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		std::shared_ptr<TrackPublication> publication = participant->trackPublication(track.sid);
		if (!publication)
			return;
		publication->setMuted(muted);
		if (muted)
			raisePublication<TrackMutedEvent>(&RoomDelegate::onTrackMuted, participant, publication);
		else
			raisePublication<TrackUnmutedEvent>(&RoomDelegate::onTrackUnmuted, participant, publication);
	});
}

void Room::Impl::remoteTrackRenamed(const std::string &identity, const detail::TrackInfo &track)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		if (auto publication = participant->trackPublication(track.sid))
			publication->setName(track.name);
	});
}

void Room::Impl::remoteQuality(const std::string &identity, ConnectionQuality quality)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		ConnectionQualityChangedEvent event;
		event.participant = participant.get();
		event.quality = quality;
		raise(detail::eventFor(&RoomDelegate::onConnectionQualityChanged, event, participant));
	});
}

void Room::Impl::remoteSubscriptionFailed(const std::string &identity, const detail::TrackInfo &track,
					  const std::string &error)
{
	withParticipant(identity, [&](const std::shared_ptr<RemoteParticipant> &participant) {
		if (auto publication = participant->trackPublication(track.sid))
			publication->markSubscribed(false);
		raiseSubscriptionFailed(participant, track.sid, error);
	});
}

void Room::Impl::roomMetadata(const std::string &new_metadata)
{
	std::lock_guard<std::mutex> lock(mutex);
	RoomMetadataChangedEvent event;
	event.old_metadata = metadata;
	event.new_metadata = new_metadata;
	metadata = new_metadata;
	raise(detail::eventFor(&RoomDelegate::onRoomMetadataChanged, event));
}

void Room::Impl::roomEnded(DisconnectReason reason)
{
	{
		std::lock_guard<std::mutex> lock(mutex);
		raiseState(ConnectionState::Disconnected);
		DisconnectedEvent event;
		event.reason = reason;
		raise(detail::eventFor(&RoomDelegate::onDisconnected, event));
	}
	leave();
}

void Room::Impl::roomReconnecting()
{
	std::lock_guard<std::mutex> lock(mutex);
	raiseState(ConnectionState::Reconnecting);
	raise(detail::eventFor(&RoomDelegate::onReconnecting, ReconnectingEvent{}));
}

void Room::Impl::roomReconnected()
{
	std::lock_guard<std::mutex> lock(mutex);
	raiseState(ConnectionState::Connected);
	raise(detail::eventFor(&RoomDelegate::onReconnected, ReconnectedEvent{}));
}

void Room::Impl::raiseState(ConnectionState state)
{
	ConnectionStateChangedEvent event;
	event.state = state;
	raise(detail::eventFor(&RoomDelegate::onConnectionStateChanged, event));
}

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

bool Room::Impl::joined() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return phase == Phase::Joined;
}

Room::Room() : impl_(std::make_shared<Impl>(this))
{
	impl_->self = impl_;
	impl_->events.start(impl_);
}

Room::~Room()
{
	std::shared_ptr<detail::ServerRoomImpl> server;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		server = impl_->server;
	}
	if (server)
		server->clientDestroyed(impl_);
	impl_->leave();

	std::map<TrackKey, std::shared_ptr<detail::VideoWorker>> video;
	std::map<TrackKey, std::shared_ptr<detail::AudioWorker>> audio;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		video.swap(impl_->video);
		audio.swap(impl_->audio);
		impl_->server.reset();
	}
	stopAll(std::move(video));
	stopAll(std::move(audio));
	impl_->events.stop();
}

void Room::setDelegate(RoomDelegate *delegate)
{
	impl_->delegate.set(delegate);
}

bool Room::connect(const std::string &url, const std::string &token, const RoomOptions &options)
{
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		if (impl_->phase == Impl::Phase::Joining || impl_->phase == Impl::Phase::Joined) {
			detail::logf(detail::LogWarning, "connect to %s while already connected", url.c_str());
			return false;
		}
	}
	auto server = detail::findRoomImpl(url);
	if (!server) {
		detail::logf(detail::LogWarning, "no room at %s", url.c_str());
		return false;
	}
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		impl_->server = server;
		impl_->auto_subscribe = options.auto_subscribe;
	}
	bool admitted = server->clientJoining(impl_, url, token, options.auto_subscribe);
	std::this_thread::sleep_for(server->config().join_delay);
	if (!admitted || server->config().join_fails) {
		server->clientJoinFailed(impl_);
		detail::logf(detail::LogWarning, "join to %s refused", url.c_str());
		return false;
	}
	if (!server->clientJoined(impl_)) {
		detail::logf(detail::LogWarning, "room at %s ended during the join", url.c_str());
		return false;
	}
	detail::logf(detail::LogInfo, "joined room '%s' at %s", server->config().name.c_str(), url.c_str());
	return true;
}

bool Room::disconnect(DisconnectReason reason)
{
	std::shared_ptr<detail::ServerRoomImpl> server;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		server = impl_->server;
	}
	if (!server)
		return false;
	std::this_thread::sleep_for(server->config().leave_delay);
	return server->clientLeaves(impl_, reason);
}

std::string Room::name() const
{
	return detail::lockedCopy(impl_->mutex, impl_->name);
}

std::string Room::metadata() const
{
	return detail::lockedCopy(impl_->mutex, impl_->metadata);
}

std::vector<std::weak_ptr<RemoteParticipant>> Room::remoteParticipants() const
{
	auto participants = detail::lockedCopy(impl_->mutex, impl_->participants);
	return {participants.begin(), participants.end()};
}

std::weak_ptr<RemoteParticipant> Room::remoteParticipant(const std::string &identity) const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	return impl_->findParticipant(identity);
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
