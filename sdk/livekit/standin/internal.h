// Pieces shared by the stand-in's client side and its local server.
#pragma once

#include "common/delegate_dispatch.h"
#include "common/locked.h"
#include "common/log_severity.h"
#include "common/work_queue.h"

#include <livekit/livekit.h>
#include <livekit/testing/local_server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace livekit::detail {

void setLogThreshold(LogLevel level);
void logf(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A stream's copy of an RGBA frame in the format it asked for.
VideoFrame convertRgba(const VideoFrame &frame, VideoBufferType format);

// Sids grow with creation order and sort in that order as text.
std::string nextSid(const char *prefix);

using TrackKey = std::pair<std::string, std::string>; // participant identity, track sid

struct DeliveryStats {
	std::atomic<std::uint64_t> video{0};
	std::atomic<std::uint64_t> audio{0};
};

struct VideoItem {
	std::shared_ptr<const VideoFrame> frame; // shared by every stream the frame goes to
	std::int64_t timestamp_us = 0;
	std::shared_ptr<DeliveryStats> stats;
};

struct AudioItem {
	std::shared_ptr<const AudioFrame> frame;
	std::shared_ptr<DeliveryStats> stats;
};

// One installed frame callback: a bounded queue drained by a thread of its
// own, which holds the worker so that a callback may clear its own track.
using VideoWorker = WorkQueue<VideoItem>;
using AudioWorker = WorkQueue<AudioItem>;

class ServerRoomImpl;

// What a client learns of a remote track and participant.
struct TrackInfo {
	std::string sid;
	std::string name;
	TrackKind kind = TrackKind::KIND_UNKNOWN;
	bool muted = false;
	TrackSource source = TrackSource::SOURCE_UNKNOWN;
};

struct ParticipantInfo {
	std::string sid;
	std::string identity;
	std::string name;
	std::vector<TrackInfo> tracks;
};

std::shared_ptr<ServerRoomImpl> findRoomImpl(const std::string &url);

// Runs scenario events at their times on a thread of its own.
class Scheduler {
public:
	using Clock = std::chrono::steady_clock;

	Scheduler() = default;
	Scheduler(const Scheduler &) = delete;
	Scheduler &operator=(const Scheduler &) = delete;
	~Scheduler() { stop(); }

	void schedule(Clock::time_point when, std::function<void()> action);
	// Drops what is not yet due and waits for a running action.
	void stop();

private:
	void run(std::uint64_t generation);

	std::mutex mutex_;
	std::condition_variable cv_;
	std::multimap<Clock::time_point, std::function<void()>> due_;
	std::uint64_t generation_ = 0;
	std::thread thread_;
};

Scheduler &scheduler();

// Stops every generator and scenario timer; rooms stay registered.
void stopAllActivity();
// The simulated delays of a join or a leave; false when waits were stopped
// before it passed.
bool simulateDelay(std::chrono::milliseconds delay);
std::size_t stopDelays();
void stopScenarioTimers();

// Fills a test-pattern frame of the given size for frame number n.
VideoFrame makeTestPattern(int width, int height, std::uint64_t n);

} // namespace livekit::detail

namespace livekit {

using detail::TrackKey;

// The client room. The server calls the remote* and room* operations with
// its own lock held; they take the client's lock, never the other way round,
// and they only queue events, so no user code runs under either lock.
struct Room::Impl {
	using Event = detail::Dispatch;
	enum class Phase { Idle, Joining, Joined, Left };

	explicit Impl(Room *owner_room)
		: owner(owner_room), events(0, [this](Event &event) { event(delegate, *owner); })
	{
	}

	void raise(Event event); // caller holds mutex

	// Called by the server with its lock held.
	void beginJoin(const testing::RoomConfig &config, const std::string &metadata,
		       const std::vector<detail::ParticipantInfo> &present, bool fail_subscriptions);
	bool completeJoin();
	void leave(); // no longer joined: media and pending events dropped
	void remoteJoined(const detail::ParticipantInfo &participant);
	void remoteLeft(const std::string &identity);
	void remoteRenamed(const std::string &identity, const std::string &name);
	void remotePublished(const std::string &identity, const detail::TrackInfo &track, bool fail_subscriptions);
	void remoteUnpublished(const std::string &identity, const detail::TrackInfo &track);
	void remoteMuted(const std::string &identity, const detail::TrackInfo &track, bool muted);
	void remoteTrackRenamed(const std::string &identity, const detail::TrackInfo &track);
	void remoteQuality(const std::string &identity, ConnectionQuality quality);
	void remoteSubscriptionFailed(const std::string &identity, const detail::TrackInfo &track,
				      const std::string &error);
	void roomMetadata(const std::string &metadata);
	void roomEnded(DisconnectReason reason);
	void roomReconnecting();
	void roomReconnected();
	void deliverVideo(const TrackKey &key, const detail::VideoItem &item);
	void deliverAudio(const TrackKey &key, const detail::AudioItem &item);
	template<typename Item>
	void deliver(std::map<TrackKey, std::shared_ptr<detail::WorkQueue<Item>>> &workers, const TrackKey &key,
		     const Item &item);
	bool hasVideo(const TrackKey &key) const;
	bool hasAudio(const TrackKey &key) const;
	bool disabledTrack(const TrackKey &key) const;
	int askedQuality(const TrackKey &key) const; // -1: never asked

	// With `mutex` held: the publication's requests, on this client.
	void attachRequests(const std::shared_ptr<RemoteParticipant> &participant,
			    const std::shared_ptr<RemoteTrackPublication> &publication);
	// Whether frames of the track reach this client's stream. With `mutex` held.
	bool receives(const TrackKey &key) const;
	bool joined() const;

	// With `mutex` held.
	std::shared_ptr<RemoteParticipant> findParticipant(const std::string &identity) const;
	void subscribe(const std::shared_ptr<RemoteParticipant> &participant,
		       const std::shared_ptr<RemoteTrackPublication> &publication, bool fail);
	// Stops the track's frames; raises onTrackUnsubscribed when subscribed.
	void unsubscribe(const std::shared_ptr<RemoteParticipant> &participant,
			 const std::shared_ptr<RemoteTrackPublication> &publication);
	void flushTrack(const TrackKey &key);
	void raiseSubscriptionFailed(const std::shared_ptr<RemoteParticipant> &participant, const std::string &sid,
				     const std::string &error);
	void raiseState(ConnectionState state);

	// Runs `change` on the participant under `mutex`; nothing for one that
	// is not there.
	template<typename Change>
	void withParticipant(const std::string &identity, Change change)
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (auto participant = findParticipant(identity))
			change(participant);
	}

	// An event of a publication (published, unpublished, muted, unmuted).
	template<typename Event, typename Publication>
	void raisePublication(void (RoomDelegate::*handler)(Room &, const Event &),
			      const std::shared_ptr<RemoteParticipant> &participant,
			      const std::shared_ptr<Publication> &publication)
	{
		raise(detail::publicationEvent(handler, participant, publication));
	}

	// An event of a subscribed track, made from its publication.
	template<typename Event>
	void raiseTrack(void (RoomDelegate::*handler)(Room &, const Event &),
			const std::shared_ptr<RemoteParticipant> &participant,
			const std::shared_ptr<RemoteTrackPublication> &publication)
	{
		auto track =
			std::make_shared<RemoteTrack>(publication->sid(), publication->name(), publication->kind());
		raise(detail::trackEvent(handler, participant, publication, track));
	}

	Room *const owner;
	std::weak_ptr<Impl> self; // for the publications' requests

	detail::DelegateSlot delegate;
	// Its thread holds the Impl, so that a room destroyed from inside one of
	// its own handlers leaves a valid Impl behind until the handler ends.
	detail::WorkQueue<Event> events;

	mutable std::mutex mutex;
	Phase phase = Phase::Idle;
	bool auto_subscribe = true;
	bool fail_subscriptions = false;
	std::set<TrackKey> disabled;
	std::map<TrackKey, VideoQuality> qualities;
	std::shared_ptr<detail::ServerRoomImpl> server;
	std::string name;
	std::string metadata;
	std::vector<std::shared_ptr<RemoteParticipant>> participants;
	std::vector<Event> pending; // raised while joining, queued once joined
	std::map<TrackKey, std::shared_ptr<detail::VideoWorker>> video;
	std::map<TrackKey, std::shared_ptr<detail::AudioWorker>> audio;
};

} // namespace livekit
