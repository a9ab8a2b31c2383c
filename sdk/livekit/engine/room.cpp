// A room over the engine: join, the room's event thread, frame streams.
#include "engine.h"

#include "common/delegate_dispatch.h"

#include <livekit/engine_testing.h>

#include "nerla_livekit/audio_frame.pb.h"
#include "nerla_livekit/track.pb.h"
#include "nerla_livekit/video_frame.pb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

namespace livekit {

namespace proto = engine::proto;

namespace {

using engine::LogError;
using engine::logf;
using engine::LogInfo;
using engine::LogWarning;

// One join attempt: the engine's own time-out per attempt and one retry,
// and a bound of our own in case the engine never answers.
constexpr std::uint32_t kConnectTimeoutMs = 5000;
constexpr std::uint32_t kJoinRetries = 1;
constexpr auto kConnectWait = std::chrono::milliseconds(kConnectTimeoutMs * (kJoinRetries + 1) + 5000);
std::atomic<std::int64_t> connect_wait_ms{kConnectWait.count()};
constexpr auto kDisconnectWait = std::chrono::seconds(5);
constexpr std::size_t kDefaultVideoCapacity = 3;
constexpr std::size_t kDefaultAudioCapacity = 50; // half a second of 10 ms frames

using TrackKey = std::pair<std::string, std::string>; // participant identity, track sid
using detail::Dispatch;

TrackKind toKind(proto::TrackKind kind)
{
	switch (kind) {
	case proto::KIND_AUDIO:
		return TrackKind::KIND_AUDIO;
	case proto::KIND_VIDEO:
		return TrackKind::KIND_VIDEO;
	default:
		return TrackKind::KIND_UNKNOWN;
	}
}

DisconnectReason toReason(int reason)
{
	// The protocol's numbering; later reasons are not in the interface.
	if (reason >= 0 && reason <= static_cast<int>(DisconnectReason::JoinFailure))
		return static_cast<DisconnectReason>(reason);
	return DisconnectReason::UnknownReason;
}

std::shared_ptr<RemoteParticipant> makeParticipant(const proto::ParticipantInfo &info)
{
	auto participant = std::make_shared<RemoteParticipant>(info.sid(), info.identity(), info.name());
	participant->setMetadata(info.metadata());
	return participant;
}

TrackSource toSource(proto::TrackSource source)
{
	if (source >= proto::SOURCE_UNKNOWN && source <= proto::SOURCE_SCREENSHARE_AUDIO)
		return static_cast<TrackSource>(source);
	return TrackSource::SOURCE_UNKNOWN;
}

std::shared_ptr<RemoteTrackPublication> makePublication(const proto::TrackPublicationInfo &info)
{
	auto publication = std::make_shared<RemoteTrackPublication>(info.sid(), info.name(), toKind(info.kind()),
								    toSource(info.source()));
	publication->setMuted(info.muted());
	return publication;
}

// The channels to ask the engine for: without a count it mixes a stereo
// publication down to mono.
std::uint32_t publishedChannels(const proto::TrackPublicationInfo &info)
{
	for (int feature : info.audio_features())
		if (feature == proto::TF_STEREO)
			return 2;
	return 1;
}

// Opus, which every LiveKit client sends, decodes at 48 kHz whatever the
// publisher captured.
constexpr std::uint32_t kAudioSampleRate = 48000;

} // namespace

struct Room::Impl {
	struct TrackEntry {
		std::uint64_t handle = 0; // the subscribed track, for streams
		std::shared_ptr<RemoteTrack> track;
	};
	struct Remote {
		std::shared_ptr<RemoteParticipant> participant;
		std::uint64_t handle = 0;
		std::map<std::string, TrackEntry> tracks;          // subscribed, by sid
		std::map<std::string, std::uint32_t> channels;     // published audio, by sid
		std::map<std::string, std::uint64_t> publications; // handles, by sid
	};
	// A frame callback for one track, with its thread; the engine's stream
	// behind it comes and goes with the track's subscription.
	struct Binding {
		std::shared_ptr<engine::MediaSink> sink;
		VideoBufferType format = VideoBufferType::RGBA;
		std::uint64_t stream = 0;
	};
	enum class Phase { Idle, Joined, Left };

	Room *owner = nullptr;
	std::weak_ptr<Impl> self; // for the publications' requests

	mutable std::mutex mutex; // the model and the bindings
	Phase phase = Phase::Idle;
	std::uint64_t room_handle = 0;
	std::string name;
	std::string metadata;
	std::vector<Remote> remotes; // in order of arrival
	std::map<TrackKey, Binding> video;
	std::map<TrackKey, Binding> audio;

	detail::DelegateSlot delegate;

	// Its thread holds the Impl, so that a room destroyed from one of its own
	// handlers leaves a valid Impl until the handler has ended. Events it does
	// not deliver let go of their handles.
	std::shared_ptr<engine::RoomQueue> queue = std::make_shared<engine::RoomQueue>(
		0, [this](engine::RoomItem &item) { handle(item); },
		[](engine::RoomItem &item, engine::RoomQueue::Dropped) { engine::dropAll(item.event); });
	bool failed = false; // the engine has panicked; event thread only

	Remote *findRemote(const std::string &identity)
	{
		for (auto &remote : remotes)
			if (remote.participant->identity() == identity)
				return &remote;
		return nullptr;
	}

	const Remote *findRemote(const std::string &identity) const
	{
		return const_cast<Impl *>(this)->findRemote(identity);
	}

	// With `mutex` held. A stream is made from the subscribed track itself, so
	// a callback set after the subscription gets frames too.
	void openStream(const TrackKey &key, Binding &binding, bool is_video)
	{
		if (binding.stream || phase != Phase::Joined)
			return;
		Remote *remote = findRemote(key.first);
		if (!remote)
			return;
		auto subscribed = remote->tracks.find(key.second);
		if (subscribed == remote->tracks.end() ||
		    subscribed->second.track->kind() != (is_video ? TrackKind::KIND_VIDEO : TrackKind::KIND_AUDIO))
			return;
		const std::uint64_t track_handle = subscribed->second.handle;
		proto::FfiRequest req;
		proto::FfiResponse res;
		std::uint64_t stream = 0;
		if (is_video) {
			auto *v = req.mutable_new_video_stream();
			v->set_track_handle(track_handle);
			v->set_type(proto::VIDEO_STREAM_NATIVE);
			v->set_format(static_cast<proto::VideoBufferType>(binding.format));
			v->set_normalize_stride(true);
			if (engine::request(req, &res) && res.has_new_video_stream())
				stream = res.new_video_stream().stream().handle().id();
		} else {
			auto *a = req.mutable_new_audio_stream();
			a->set_track_handle(track_handle);
			a->set_type(proto::AUDIO_STREAM_NATIVE);
			auto channels = remote->channels.find(key.second);
			a->set_num_channels(channels == remote->channels.end() ? 1 : channels->second);
			a->set_sample_rate(kAudioSampleRate);
			if (engine::request(req, &res) && res.has_new_audio_stream())
				stream = res.new_audio_stream().stream().handle().id();
		}
		if (!stream) {
			engine::dropAll(res);
			logf(LogWarning, "no %s stream for '%s' track '%s'", is_video ? "video" : "audio",
			     key.first.c_str(), key.second.c_str());
			return;
		}
		binding.stream = stream;
		engine::registerStream(stream, binding.sink);
	}

	static void closeStream(Binding &binding)
	{
		if (!binding.stream)
			return;
		engine::unregisterStream(binding.stream);
		engine::drop(binding.stream);
		binding.stream = 0;
	}

	// With `mutex` held.
	void openStreamsOf(const std::string &identity)
	{
		for (auto &entry : video)
			if (entry.first.first == identity)
				openStream(entry.first, entry.second, true);
		for (auto &entry : audio)
			if (entry.first.first == identity)
				openStream(entry.first, entry.second, false);
	}

	// With `mutex` held.
	void closeStreams(const std::string &identity, const std::string &track_sid)
	{
		for (auto *bindings : {&video, &audio})
			for (auto &entry : *bindings)
				if (entry.first.first == identity &&
				    (track_sid.empty() || entry.first.second == track_sid))
					closeStream(entry.second);
	}

	// With `mutex` held. The publication's handle is kept for its requests.
	void addPublication(Remote &remote, const proto::OwnedTrackPublication &owned, std::set<std::uint64_t> &kept)
	{
		const auto &info = owned.info();
		auto publication = makePublication(info);
		remote.participant->addPublication(publication);
		if (info.kind() == proto::KIND_AUDIO)
			remote.channels[info.sid()] = publishedChannels(info);
		auto &handle = remote.publications[info.sid()];
		engine::drop(handle); // a publication of a sid already present replaces it
		handle = owned.handle().id();
		kept.insert(handle);
		attachRequests(remote.participant->identity(), publication);
	}

	// A request about one publication, made with `mutex` held so that its
	// handle stays valid; nothing once the room is left or the publication
	// gone. The engine answers at once and does the work on its own threads.
	template<typename Fill>
	static void publicationRequest(const std::weak_ptr<Impl> &weak, const std::string &identity,
				       const std::string &sid, Fill fill)
	{
		auto impl = weak.lock();
		if (!impl)
			return;
		std::lock_guard<std::mutex> lock(impl->mutex);
		Remote *remote = impl->findRemote(identity);
		if (impl->phase != Phase::Joined || !remote)
			return;
		auto handle = remote->publications.find(sid);
		if (handle == remote->publications.end())
			return;
		proto::FfiRequest req;
		fill(req, handle->second);
		proto::FfiResponse res;
		if (!engine::request(req, &res))
			logf(LogWarning, "the engine refused a request for '%s' track %s", identity.c_str(),
			     sid.c_str());
		engine::dropAll(res);
	}

	void attachRequests(const std::string &identity, const std::shared_ptr<RemoteTrackPublication> &publication)
	{
		const std::weak_ptr<Impl> weak = self;
		const std::string sid = publication->sid();
		RemoteTrackPublication::Requests requests;
		requests.subscribe = [weak, identity, sid](bool subscribed) {
			publicationRequest(weak, identity, sid, [&](proto::FfiRequest &req, std::uint64_t handle) {
				auto *r = req.mutable_set_subscribed();
				r->set_subscribe(subscribed);
				r->set_publication_handle(handle);
			});
		};
		requests.enable = [weak, identity, sid](bool enabled) {
			publicationRequest(weak, identity, sid, [&](proto::FfiRequest &req, std::uint64_t handle) {
				auto *r = req.mutable_enable_remote_track_publication();
				r->set_track_publication_handle(handle);
				r->set_enabled(enabled);
			});
		};
		requests.quality = [weak, identity, sid](VideoQuality quality) {
			publicationRequest(weak, identity, sid, [&](proto::FfiRequest &req, std::uint64_t handle) {
				auto *r = req.mutable_set_remote_track_publication_quality();
				r->set_track_publication_handle(handle);
				r->set_quality(static_cast<proto::VideoQuality>(quality));
			});
		};
		publication->setRequests(std::move(requests));
	}

	// With `mutex` held: lets go of every engine handle of the room.
	void releaseHandles()
	{
		for (auto *bindings : {&video, &audio})
			for (auto &entry : *bindings)
				closeStream(entry.second);
		for (auto &remote : remotes) {
			for (auto &entry : remote.tracks)
				engine::drop(entry.second.handle);
			for (auto &entry : remote.publications)
				engine::drop(entry.second);
			engine::drop(remote.handle);
		}
		remotes.clear();
		if (room_handle) {
			engine::unregisterRoom(room_handle);
			engine::drop(room_handle);
			room_handle = 0;
		}
	}

	void deliver(const Dispatch &dispatch)
	{
		if (!dispatch)
			return;
		// A handler's fault must not end the room's event thread.
		try {
			dispatch(delegate, *owner);
		} catch (const std::exception &e) {
			logf(LogError, "a room event handler failed: %s", e.what());
		} catch (...) {
			logf(LogError, "a room event handler failed");
		}
	}

	// On the event thread. After a panic the room is gone: once told so,
	// the delegate hears nothing more.
	void handle(engine::RoomItem &item)
	{
		if (item.panic) {
			if (failed)
				return;
			failed = true;
			{
				std::lock_guard<std::mutex> lock(mutex);
				if (phase == Phase::Joined)
					phase = Phase::Left;
			}
			ConnectionStateChangedEvent state;
			state.state = ConnectionState::Disconnected;
			deliver(detail::eventFor(&RoomDelegate::onConnectionStateChanged, state));
			DisconnectedEvent gone;
			gone.reason = DisconnectReason::UnknownReason;
			deliver(detail::eventFor(&RoomDelegate::onDisconnected, gone));
			return;
		}
		if (failed)
			engine::dropAll(item.event);
		else
			deliver(apply(item.event));
	}

	// Brings the model up to date with one engine event, in the engine's
	// order, and says what to tell the delegate. Handles the model keeps are
	// claimed; every other handle of the event is dropped.
	Dispatch apply(proto::RoomEvent &event)
	{
		std::vector<std::uint64_t> handles;
		engine::collectHandles(event, handles);
		std::set<std::uint64_t> kept;
		Dispatch dispatch;
		{
			std::lock_guard<std::mutex> lock(mutex);
			if (phase == Phase::Joined)
				dispatch = applyLocked(event, kept);
		}
		for (auto h : handles)
			if (!kept.count(h))
				engine::drop(h);
		return dispatch;
	}

	// An event about a remote participant: none for one that is not there.
	template<typename Message, typename Change>
	Dispatch forRemote(const Message &m, Change change)
	{
		Remote *remote = findRemote(m.participant_identity());
		return remote ? change(*remote, m) : nullptr;
	}

	Dispatch applyLocked(const proto::RoomEvent &event, std::set<std::uint64_t> &kept)
	{
		using detail::eventFor;
		switch (event.message_case()) {
		case proto::RoomEvent::kParticipantConnected: {
			const auto &owned = event.participant_connected().info();
			if (findRemote(owned.info().identity()))
				return nullptr;
			Remote remote;
			remote.participant = makeParticipant(owned.info());
			remote.handle = owned.handle().id();
			kept.insert(remote.handle);
			ParticipantConnectedEvent e;
			e.participant = remote.participant.get();
			auto participant = remote.participant;
			remotes.push_back(std::move(remote));
			return eventFor(&RoomDelegate::onParticipantConnected, e, participant);
		}
		case proto::RoomEvent::kParticipantDisconnected: {
			const auto &m = event.participant_disconnected();
			auto it = std::find_if(remotes.begin(), remotes.end(), [&](const Remote &r) {
				return r.participant->identity() == m.participant_identity();
			});
			if (it == remotes.end())
				return nullptr;
			closeStreams(m.participant_identity(), {});
			for (auto &entry : it->tracks)
				engine::drop(entry.second.handle);
			for (auto &entry : it->publications)
				engine::drop(entry.second);
			engine::drop(it->handle);
			auto participant = it->participant;
			remotes.erase(it);
			ParticipantDisconnectedEvent e;
			e.participant = participant.get();
			e.reason = toReason(m.disconnect_reason());
			return eventFor(&RoomDelegate::onParticipantDisconnected, e, participant);
		}
		case proto::RoomEvent::kTrackPublished:
			return forRemote(event.track_published(), [&](Remote &remote, const auto &m) {
				addPublication(remote, m.publication(), kept);
				auto publication = remote.participant->trackPublication(m.publication().info().sid());
				return detail::publicationEvent(&RoomDelegate::onTrackPublished, remote.participant,
								publication);
			});
		case proto::RoomEvent::kTrackUnpublished:
			return forRemote(event.track_unpublished(), [&](Remote &remote, const auto &m) {
				auto publication = remote.participant->removePublication(m.publication_sid());
				remote.channels.erase(m.publication_sid());
				auto handle = remote.publications.find(m.publication_sid());
				if (handle != remote.publications.end()) {
					engine::drop(handle->second);
					remote.publications.erase(handle);
				}
				return detail::publicationEvent(&RoomDelegate::onTrackUnpublished, remote.participant,
								publication);
			});
		case proto::RoomEvent::kTrackSubscribed:
			return forRemote(event.track_subscribed(), [&](Remote &remote, const auto &m) {
				const auto &info = m.track().info();
				auto publication = remote.participant->trackPublication(info.sid());
				if (publication)
					publication->markSubscribed(true);
				auto &entry = remote.tracks[info.sid()];
				engine::drop(entry.handle); // a repeated subscription replaces the old track
				entry.handle = m.track().handle().id();
				kept.insert(entry.handle);
				entry.track =
					std::make_shared<RemoteTrack>(info.sid(), info.name(), toKind(info.kind()));
				auto track = entry.track;
				openStreamsOf(m.participant_identity());
				return detail::trackEvent(&RoomDelegate::onTrackSubscribed, remote.participant,
							  publication, track);
			});
		case proto::RoomEvent::kTrackUnsubscribed:
			return forRemote(event.track_unsubscribed(), [&](Remote &remote, const auto &m) {
				std::shared_ptr<RemoteTrack> track;
				auto it = remote.tracks.find(m.track_sid());
				if (it != remote.tracks.end()) {
					track = it->second.track;
					closeStreams(m.participant_identity(), m.track_sid());
					engine::drop(it->second.handle);
					remote.tracks.erase(it);
				}
				auto publication = remote.participant->trackPublication(m.track_sid());
				if (publication)
					publication->markSubscribed(false);
				return detail::trackEvent(&RoomDelegate::onTrackUnsubscribed, remote.participant,
							  publication, track);
			});
		case proto::RoomEvent::kTrackSubscriptionFailed: {
			const auto &m = event.track_subscription_failed();
			Remote *remote = findRemote(m.participant_identity());
			auto participant = remote ? remote->participant : nullptr;
			TrackSubscriptionFailedEvent e;
			e.participant = participant.get();
			e.track_sid = m.track_sid();
			e.error = m.error();
			return eventFor(&RoomDelegate::onTrackSubscriptionFailed, e, participant);
		}
		case proto::RoomEvent::kTrackMuted:
			return muteEvent(event.track_muted(), true);
		case proto::RoomEvent::kTrackUnmuted:
			return muteEvent(event.track_unmuted(), false);
		case proto::RoomEvent::kConnectionQualityChanged:
			return forRemote(event.connection_quality_changed(), [&](Remote &remote, const auto &m) {
				ConnectionQualityChangedEvent e;
				e.participant = remote.participant.get();
				e.quality = static_cast<ConnectionQuality>(m.quality());
				return eventFor(&RoomDelegate::onConnectionQualityChanged, e, remote.participant);
			});
		case proto::RoomEvent::kRoomMetadataChanged: {
			RoomMetadataChangedEvent e;
			e.old_metadata = metadata;
			metadata = event.room_metadata_changed().metadata();
			e.new_metadata = metadata;
			return eventFor(&RoomDelegate::onRoomMetadataChanged, e);
		}
		case proto::RoomEvent::kParticipantMetadataChanged:
			return forRemote(event.participant_metadata_changed(), [&](Remote &remote, const auto &m) {
				ParticipantMetadataChangedEvent e{remote.participant.get(),
								  remote.participant->metadata(), m.metadata()};
				remote.participant->setMetadata(m.metadata());
				return eventFor(&RoomDelegate::onParticipantMetadataChanged, e, remote.participant);
			});
		case proto::RoomEvent::kParticipantNameChanged:
			return forRemote(event.participant_name_changed(), [&](Remote &remote, const auto &m) {
				ParticipantNameChangedEvent e{remote.participant.get(), remote.participant->name(),
							      m.name()};
				remote.participant->setName(m.name());
				return eventFor(&RoomDelegate::onParticipantNameChanged, e, remote.participant);
			});
		case proto::RoomEvent::kConnectionStateChanged: {
			ConnectionStateChangedEvent e;
			e.state = static_cast<ConnectionState>(event.connection_state_changed().state());
			return eventFor(&RoomDelegate::onConnectionStateChanged, e);
		}
		case proto::RoomEvent::kDisconnected: {
			DisconnectedEvent e;
			e.reason = toReason(event.disconnected().reason());
			return eventFor(&RoomDelegate::onDisconnected, e);
		}
		case proto::RoomEvent::kReconnecting:
			return eventFor(&RoomDelegate::onReconnecting, ReconnectingEvent{});
		case proto::RoomEvent::kReconnected:
			return eventFor(&RoomDelegate::onReconnected, ReconnectedEvent{});
		case proto::RoomEvent::kEos:
			return eventFor(&RoomDelegate::onRoomEos, RoomEosEvent{});
		default:
			return nullptr;
		}
	}

	template<typename Message>
	Dispatch muteEvent(const Message &message, bool muted)
	{
		return forRemote(message, [&](Remote &remote, const Message &m) {
			std::shared_ptr<TrackPublication> publication =
				remote.participant->trackPublication(m.track_sid());
			if (publication)
				publication->setMuted(muted);
			if (muted)
				return detail::publicationEvent(&RoomDelegate::onTrackMuted, remote.participant,
								publication);
			return detail::publicationEvent(&RoomDelegate::onTrackUnmuted, remote.participant, publication);
		});
	}

	// Stops the media threads of every binding; outside `mutex`, since a
	// running callback may call into the room.
	void stopSinks()
	{
		std::map<TrackKey, Binding> v, a;
		{
			std::lock_guard<std::mutex> lock(mutex);
			for (auto *bindings : {&video, &audio})
				for (auto &entry : *bindings)
					closeStream(entry.second);
			v.swap(video);
			a.swap(audio);
		}
		for (auto *bindings : {&v, &a})
			for (auto &entry : *bindings)
				entry.second.sink->stop();
	}
};

Room::Room() : impl_(std::make_shared<Impl>())
{
	impl_->owner = this;
	impl_->self = impl_;
}

Room::~Room()
{
	disconnect(DisconnectReason::ClientInitiated);
	impl_->stopSinks();
	impl_->queue->stop();
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->releaseHandles();
}

void Room::setDelegate(RoomDelegate *delegate)
{
	impl_->delegate.set(delegate);
}

bool Room::connect(const std::string &url, const std::string &token, const RoomOptions &options)
{
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		if (impl_->phase != Impl::Phase::Idle) {
			logf(LogWarning, "a room joins once; connect to %s refused", url.c_str());
			return false;
		}
	}
	if (options.encryption) {
		logf(LogError, "end-to-end encryption is not supported; not joining %s", url.c_str());
		return false;
	}
	if (!engine::ensureStarted())
		return false;

	proto::FfiRequest req;
	auto *c = req.mutable_connect();
	c->set_url(url);
	c->set_token(token);
	auto *o = c->mutable_options();
	o->set_auto_subscribe(options.auto_subscribe);
	o->set_dynacast(options.dynacast);
	o->set_join_retries(kJoinRetries);
	o->set_connect_timeout_ms(kConnectTimeoutMs);
	if (options.rtc_config) {
		auto *rtc = o->mutable_rtc_config();
		for (const auto &server : options.rtc_config->ice_servers) {
			auto *s = rtc->add_ice_servers();
			s->add_urls(server.url);
			s->set_username(server.username);
			s->set_password(server.credential);
		}
	}
	// Registered before the request: the answer may come before it returns.
	std::uint64_t async_id = engine::nextAsyncId();
	c->set_request_async_id(async_id);
	auto pending = engine::expect(async_id);
	proto::FfiResponse res;
	if (!engine::request(req, &res) || !res.has_connect()) {
		engine::forget(async_id);
		engine::dropAll(res);
		logf(LogError, "the engine refused the join to %s", url.c_str());
		return false;
	}

	proto::FfiEvent answer;
	{
		std::unique_lock<std::mutex> lock(pending->mutex);
		const std::chrono::milliseconds wait(connect_wait_ms.load());
		if (!pending->cv.wait_for(lock, wait, [&] { return pending->done; })) {
			// A later answer is finished and left by the engine glue.
			pending->abandoned = true;
			lock.unlock();
			engine::forget(async_id);
			logf(LogWarning, "join to %s: no answer within %lld ms", url.c_str(),
			     static_cast<long long>(wait.count()));
			return false;
		}
		answer = std::move(pending->event);
	}
	if (!answer.has_connect()) {
		logf(LogWarning, "join to %s failed: the engine has failed", url.c_str());
		return false;
	}
	const auto &cb = answer.connect();
	if (!cb.has_result()) {
		logf(LogWarning, "join to %s failed: %s", url.c_str(), engine::redact(cb.error()).c_str());
		engine::dropAll(answer);
		return false;
	}

	const auto &result = cb.result();
	std::set<std::uint64_t> kept;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		impl_->room_handle = result.room().handle().id();
		kept.insert(impl_->room_handle);
		impl_->name = result.room().info().name();
		impl_->metadata = result.room().info().metadata();
		for (const auto &present : result.participants()) {
			Impl::Remote remote;
			remote.participant = makeParticipant(present.participant().info());
			remote.handle = present.participant().handle().id();
			kept.insert(remote.handle);
			// The engine lists a present participant's tracks in no
			// particular order (it keeps them in a hash map), so they are put
			// in a stable one: camera, microphone, screen, screen audio, then
			// by sid. Tracks published later follow in order of arrival.
			std::vector<const proto::OwnedTrackPublication *> owned;
			for (const auto &publication : present.publications())
				owned.push_back(&publication);
			std::sort(owned.begin(), owned.end(), [](const auto *a, const auto *b) {
				auto rank = [](const proto::OwnedTrackPublication *o) {
					return o->info().source() == proto::SOURCE_UNKNOWN
						       ? 99
						       : static_cast<int>(o->info().source());
				};
				return rank(a) != rank(b) ? rank(a) < rank(b) : a->info().sid() < b->info().sid();
			});
			for (const auto *publication : owned)
				impl_->addPublication(remote, *publication, kept);
			impl_->remotes.push_back(std::move(remote));
		}
		impl_->phase = Impl::Phase::Joined;
	}
	std::vector<std::uint64_t> handles;
	engine::collectHandles(answer, handles);
	for (auto h : handles)
		if (!kept.count(h))
			engine::drop(h);

	engine::registerRoom(impl_->room_handle, impl_->queue);
	impl_->queue->start(impl_);
	// No room event flows before this, and without it the engine closes the
	// room after a while.
	proto::FfiRequest ready;
	ready.mutable_ready_for_room_event()->set_room_handle(impl_->room_handle);
	proto::FfiResponse ready_res;
	if (!engine::request(ready, &ready_res))
		logf(LogWarning, "the engine did not take the room's event request");
	engine::dropAll(ready_res);
	logf(LogInfo, "joined room '%s' at %s", impl_->name.c_str(), url.c_str());
	return true;
}

bool Room::disconnect(DisconnectReason reason)
{
	std::uint64_t handle;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		if (impl_->phase == Impl::Phase::Idle)
			return false;
		bool was_joined = impl_->phase == Impl::Phase::Joined;
		impl_->phase = Impl::Phase::Left;
		for (auto *bindings : {&impl_->video, &impl_->audio})
			for (auto &entry : *bindings)
				Impl::closeStream(entry.second);
		handle = impl_->room_handle;
		if (!handle || !was_joined)
			handle = 0;
		if (impl_->room_handle)
			engine::unregisterRoom(impl_->room_handle);
	}
	if (handle && !engine::panicked()) {
		proto::FfiRequest req;
		auto *d = req.mutable_disconnect();
		d->set_room_handle(handle);
		d->set_reason(static_cast<proto::DisconnectReason>(reason));
		std::uint64_t async_id = engine::nextAsyncId();
		d->set_request_async_id(async_id);
		auto pending = engine::expect(async_id);
		proto::FfiResponse res;
		if (engine::request(req, &res)) {
			std::unique_lock<std::mutex> lock(pending->mutex);
			if (!pending->cv.wait_for(lock, kDisconnectWait, [&] { return pending->done; })) {
				pending->abandoned = true;
				logf(LogWarning, "leaving the room: no answer from the engine");
			}
			engine::dropAll(pending->event);
			pending->event.Clear();
		}
		engine::forget(async_id);
		engine::dropAll(res);
	}
	std::lock_guard<std::mutex> lock(impl_->mutex);
	impl_->releaseHandles();
	return handle != 0;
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
	std::lock_guard<std::mutex> lock(impl_->mutex);
	std::vector<std::weak_ptr<RemoteParticipant>> out;
	for (const auto &remote : impl_->remotes)
		out.push_back(remote.participant);
	return out;
}

std::weak_ptr<RemoteParticipant> Room::remoteParticipant(const std::string &identity) const
{
	std::lock_guard<std::mutex> lock(impl_->mutex);
	const auto *remote = impl_->findRemote(identity);
	return remote ? remote->participant : nullptr;
}

static void ClearBinding(Room::Impl &impl, bool video, const std::string &identity, const std::string &track_sid)
{
	std::shared_ptr<engine::MediaSink> sink;
	{
		std::lock_guard<std::mutex> lock(impl.mutex);
		auto &bindings = video ? impl.video : impl.audio;
		auto it = bindings.find({identity, track_sid});
		if (it == bindings.end())
			return;
		Room::Impl::closeStream(it->second);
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
static void Bind(Room::Impl &impl, bool video, const std::string &identity, const std::string &track_sid,
		 VideoBufferType format, std::size_t capacity, std::function<void(const engine::MediaItem &)> deliver)
{
	ClearBinding(impl, video, identity, track_sid);
	Room::Impl::Binding binding;
	binding.format = format;
	binding.sink = engine::startSink(capacity, std::move(deliver));
	std::lock_guard<std::mutex> lock(impl.mutex);
	TrackKey key{identity, track_sid};
	auto &slot = (video ? impl.video : impl.audio)[key];
	slot = std::move(binding);
	impl.openStream(key, slot, video);
}

void Room::setOnVideoFrameCallback(const std::string &participant_identity, const std::string &track_sid,
				   VideoFrameCallback callback, const VideoStream::Options &options)
{
	if (!callback)
		return clearOnVideoFrameCallback(participant_identity, track_sid);
	Bind(*impl_, true, participant_identity, track_sid, options.format,
	     options.capacity ? options.capacity : kDefaultVideoCapacity,
	     [callback = std::move(callback)](const engine::MediaItem &item) {
		     VideoFrame frame(item.width, item.height, item.type, item.data, item.size);
		     callback(frame, item.timestamp_us);
	     });
}

void Room::setOnAudioFrameCallback(const std::string &participant_identity, const std::string &track_sid,
				   AudioFrameCallback callback, const AudioStream::Options &options)
{
	if (!callback)
		return clearOnAudioFrameCallback(participant_identity, track_sid);
	Bind(*impl_, false, participant_identity, track_sid, VideoBufferType::RGBA,
	     options.capacity ? options.capacity : kDefaultAudioCapacity,
	     [callback = std::move(callback)](const engine::MediaItem &item) {
		     const auto *samples = reinterpret_cast<const std::int16_t *>(item.data);
		     AudioFrame frame(std::vector<std::int16_t>(samples, samples + item.size / sizeof(std::int16_t)),
				      item.sample_rate, item.num_channels, item.samples_per_channel);
		     callback(frame);
	     });
}

void Room::clearOnVideoFrameCallback(const std::string &participant_identity, const std::string &track_sid)
{
	ClearBinding(*impl_, true, participant_identity, track_sid);
}

void Room::clearOnAudioFrameCallback(const std::string &participant_identity, const std::string &track_sid)
{
	ClearBinding(*impl_, false, participant_identity, track_sid);
}

namespace engine_testing {

void setJoinWait(std::chrono::milliseconds wait)
{
	connect_wait_ms.store(wait.count());
}

} // namespace engine_testing

} // namespace livekit
