// The local server: rooms, remote participants, generators, observation.
#include "server_room.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace livekit::detail {

// One counter serves all prefixes and is atomic, so two calls never share a number, whichever
// threads they come from. It is raised before use: the first participant might be PA_000000000001
// and the next track TR_000000000002.
std::string nextSid(const char *prefix)
{
	static std::atomic<std::uint64_t> counter{0};
	char text[48];
	std::snprintf(text, sizeof(text), "%s_%012llu", prefix, static_cast<unsigned long long>(++counter));
	return text;
}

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

// One object, so that at exit the scenario timers stop before the rooms go.
struct Registry {
	// Guards `rooms`. It is held just long enough to look up, copy or swap entries, not while
	// generators are being stopped.
	std::mutex mutex;
	std::map<std::string, std::shared_ptr<ServerRoomImpl>> rooms;
	Scheduler timers;

	~Registry()
	{
		timers.stop();
		// A room may outlive this map if someone else still holds its pointer, so its generators
		// are stopped here rather than left to its destructor.
		for (auto &entry : rooms)
			entry.second->stopGenerators();
	}
};

// Built on first use, so it does not depend on the initialization order of other globals.
Registry &registry()
{
	static Registry instance;
	return instance;
}

// Returns a snapshot, so that the caller can do slow work on the rooms, such as joining generator
// threads, without holding the registry mutex. The shared pointers keep a room alive if it is
// unregistered meanwhile.
std::vector<std::shared_ptr<ServerRoomImpl>> allRooms()
{
	std::vector<std::shared_ptr<ServerRoomImpl>> rooms;
	auto &reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);
	for (auto &entry : reg.rooms)
		rooms.push_back(entry.second);
	return rooms;
}

// Compares pointers, not contents, and removes the first match. An item that is not in the list is
// no error.
template<typename T>
bool removeFrom(std::vector<std::shared_ptr<T>> &list, const std::shared_ptr<T> &item)
{
	auto it = std::find(list.begin(), list.end(), item);
	if (it == list.end())
		return false;
	list.erase(it);
	return true;
}

} // namespace

Generator::Generator(std::chrono::nanoseconds period, std::function<void(std::uint64_t)> tick)
	: period_(period), tick_(std::move(tick))
{
	// Started in the body, when the members the thread uses have been constructed. The first tick
	// comes at once, not after one period.
	thread_ = std::thread([this] { run(); });
}

// Waits for a tick in progress to finish. The ticks used here lock the room's mutex_, so a
// generator must not be destroyed while that mutex is held, nor from inside its own tick: either
// would wait forever.
Generator::~Generator()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Set under the lock, so the thread cannot check the flag, miss the notification and then
		// sleep through it.
		stopping_ = true;
	}
	cv_.notify_one();
	thread_.join();
}

void Generator::run()
{
	auto next = std::chrono::steady_clock::now();
	for (std::uint64_t n = 0;; ++n) {
		{
			std::unique_lock<std::mutex> lock(mutex_);
			// True means a stop was asked for; false means the time for tick n has come. The flag
			// is tested even when `next` has already passed.
			if (cv_.wait_until(lock, next, [this] { return stopping_; }))
				return;
		}
		// Runs without the generator's mutex, so the destructor can raise its flag during a long
		// tick.
		tick_(n);
		// Counted from the planned time, not from the end of the tick, so the time a tick takes
		// does not add up to a drift.
		next += period_;
		// A stalled process catches up by skipping ticks, not with a burst.
		auto now = std::chrono::steady_clock::now();
		// With a 10 ms period and `next` at 100 ms, a clock at 130 ms lets the late ticks run back
		// to back, while at 145 ms (past 140) the schedule restarts from now. Either way n rises
		// by one per tick.
		if (next + 4 * period_ < now)
			next = now;
	}
}

// The bars are vertical, so all rows are alike: one row is worked out and then copied `height`
// times. A width or height that is not positive gives an empty 0x0 frame.
VideoFrame makeTestPattern(int width, int height, std::uint64_t n)
{
	if (width <= 0 || height <= 0)
		return VideoFrame(0, 0, VideoBufferType::RGBA, {});
	std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
	for (int x = 0; x < width; ++x) {
		std::uint32_t colour = testing::testPatternColour(x, width, n);
		// The colour is 0xRRGGBBAA; taking it apart by shifts puts red first in memory whatever
		// the byte order of the machine.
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

// metadata_ reads config_, not the parameter, which has been moved from by then. This needs
// config_ to be declared before metadata_ in the class.
ServerRoomImpl::ServerRoomImpl(testing::RoomConfig config) : config_(std::move(config)), metadata_(config_.metadata) {}

ServerRoomImpl::~ServerRoomImpl()
{
	// The generators' ticks hold a bare `this`, so their threads must have ended before any member
	// is destroyed.
	stopGenerators();
}

// The caller must hold mutex_, and the pointer is good only until remotes_ changes or the lock is
// released. The same holds for findTrack().
ServerRoomImpl::Remote *ServerRoomImpl::findRemote(const std::string &identity)
{
	for (auto &remote : remotes_)
		if (remote.identity == identity)
			return &remote;
	return nullptr;
}

TrackInfo *ServerRoomImpl::findTrack(const std::string &identity, const std::string &track)
{
	Remote *remote = findRemote(identity);
	if (!remote)
		return nullptr;
	// All sids are tried before any name, so a track that happens to be named like another's sid
	// cannot hide it. Among tracks with the same name the earliest published wins.
	for (auto &info : remote->tracks)
		if (info.sid == track)
			return &info;
	for (auto &info : remote->tracks)
		if (info.name == track)
			return &info;
	return nullptr;
}

std::string ServerRoomImpl::sidOf(const std::string &identity, const std::string &track) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	// findTrack() is not const because other callers change what it returns; here the track is
	// just read. This method takes mutex_ itself, so it must not be called with the lock held.
	const TrackInfo *info = const_cast<ServerRoomImpl *>(this)->findTrack(identity, track);
	return info ? info->sid : std::string();
}

void ServerRoomImpl::addParticipant(const std::string &identity, const std::string &name)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// Identities are unique within a room; a second add changes nothing and tells no client.
	if (findRemote(identity)) {
		logf(LogWarning, "participant '%s' is already in room '%s'", identity.c_str(), config_.name.c_str());
		return;
	}
	remotes_.push_back(Remote{nextSid("PA"), identity, name, {}});
	ParticipantInfo info{remotes_.back().sid, identity, name, {}};
	// Clients are told while mutex_ is still held, here and in the methods below, so they all see
	// changes in the order the room made them.
	for (auto &client : clients_)
		client->remoteJoined(info);
}

void ServerRoomImpl::removeParticipant(const std::string &identity)
{
	// Declared outside both locked blocks, so the generators are destroyed, and their threads
	// joined, after both locks are released. A tick that comes in between finds no such
	// participant and delivers nothing.
	std::vector<std::unique_ptr<Generator>> stopped;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		auto it = std::find_if(remotes_.begin(), remotes_.end(),
				       [&](const Remote &remote) { return remote.identity == identity; });
		if (it == remotes_.end())
			return;
		remotes_.erase(it);
		for (auto &client : clients_)
			client->remoteLeft(identity);
	}
	{
		std::lock_guard<std::mutex> lock(generators_mutex_);
		for (auto it = generators_.begin(); it != generators_.end();) {
			// Keys are pairs of identity and sid, so this takes the generators of all the
			// participant's tracks.
			if (it->first.first == identity) {
				stopped.push_back(std::move(it->second));
				it = generators_.erase(it);
			} else {
				++it;
			}
		}
	}
}

void ServerRoomImpl::renameParticipant(const std::string &identity, const std::string &name)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Remote *remote = findRemote(identity);
	if (!remote)
		return;
	remote->name = name;
	for (auto &client : clients_)
		client->remoteRenamed(identity, name);
}

// Returns the new sid, or an empty string if the participant is unknown. Names are not checked for
// duplicates; the sid is what tells two tracks of the same name apart.
std::string ServerRoomImpl::publishTrack(const std::string &identity, TrackKind kind, const std::string &track_name,
					 TrackSource source)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Remote *remote = findRemote(identity);
	if (!remote) {
		logf(LogWarning, "cannot publish '%s': no participant '%s'", track_name.c_str(), identity.c_str());
		return {};
	}
	remote->tracks.push_back(TrackInfo{nextSid("TR"), track_name, kind, false, source});
	TrackInfo track = remote->tracks.back();
	for (auto &client : clients_)
		client->remotePublished(identity, track, config_.fail_subscriptions);
	return track.sid;
}

void ServerRoomImpl::unpublishTrack(const std::string &identity, const std::string &track)
{
	std::string sid;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		Remote *remote = findRemote(identity);
		const TrackInfo *found = findTrack(identity, track);
		if (!remote || !found)
			return;
		// The sid and the track info are copied out because `found` points into the vector that is
		// about to lose the element.
		sid = found->sid;
		auto it = std::find_if(remote->tracks.begin(), remote->tracks.end(),
				       [&](const TrackInfo &info) { return info.sid == sid; });
		TrackInfo info = *it;
		remote->tracks.erase(it);
		for (auto &client : clients_)
			client->remoteUnpublished(identity, info);
	}
	// Called after the lock is gone: stopGenerator() takes mutex_ through sidOf() and then joins a
	// thread whose tick may be waiting for it.
	stopGenerator(identity, sid);
}

void ServerRoomImpl::setTrackMuted(const std::string &identity, const std::string &track, bool muted)
{
	std::lock_guard<std::mutex> lock(mutex_);
	TrackInfo *info = findTrack(identity, track);
	// Setting the state a track already has is not reported, so clients see real changes only.
	if (!info || info->muted == muted)
		return;
	info->muted = muted;
	for (auto &client : clients_)
		client->remoteMuted(identity, *info, muted);
}

void ServerRoomImpl::renameTrack(const std::string &identity, const std::string &track, const std::string &name)
{
	std::lock_guard<std::mutex> lock(mutex_);
	TrackInfo *info = findTrack(identity, track);
	if (!info)
		return;
	info->name = name;
	for (auto &client : clients_)
		client->remoteTrackRenamed(identity, *info);
}

void ServerRoomImpl::setConnectionQuality(const std::string &identity, ConnectionQuality quality)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (!findRemote(identity))
		return;
	for (auto &client : clients_)
		client->remoteQuality(identity, quality);
}

void ServerRoomImpl::setMetadata(const std::string &metadata)
{
	std::lock_guard<std::mutex> lock(mutex_);
	metadata_ = metadata;
	for (auto &client : clients_)
		client->roomMetadata(metadata);
}

void ServerRoomImpl::endRoom(DisconnectReason reason)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto &client : clients_)
			client->roomEnded(reason);
		// Clients are dropped, but the participants and the registration stay, so the room can
		// still be found and joined by its URL.
		clients_.clear();
	}
	// Outside the lock, because a tick may be waiting for mutex_ in deliverVideo() or
	// deliverAudio().
	stopGenerators();
	logf(LogInfo, "room '%s' ended", config_.name.c_str());
}

void ServerRoomImpl::raiseReconnecting()
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto &client : clients_)
		client->roomReconnecting();
}

void ServerRoomImpl::raiseReconnected()
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto &client : clients_)
		client->roomReconnected();
}

// Tells the clients of a failure without changing the track, which stays published in the room.
void ServerRoomImpl::failSubscription(const std::string &identity, const std::string &track_ref,
				      const std::string &error)
{
	std::lock_guard<std::mutex> lock(mutex_);
	TrackInfo *track = findTrack(identity, track_ref);
	if (!track)
		return;
	for (auto &client : clients_)
		client->remoteSubscriptionFailed(identity, *track, error);
}

void ServerRoomImpl::pushVideoFrame(const std::string &identity, const std::string &track, VideoFrame frame,
				    std::int64_t timestamp_us)
{
	// The frame is wrapped once as shared and const, so that all clients can be given the same one
	// without copying its pixels.
	deliverVideo(identity, track, std::make_shared<const VideoFrame>(std::move(frame)), timestamp_us);
}

void ServerRoomImpl::pushAudioFrame(const std::string &identity, const std::string &track, AudioFrame frame)
{
	deliverAudio(identity, track, std::make_shared<const AudioFrame>(std::move(frame)));
}

// Both pushed frames and test patterns pass through here. Unknown or muted tracks and tracks of
// the wrong kind drop the frame silently.
void ServerRoomImpl::deliverVideo(const std::string &identity, const std::string &track_ref,
				  std::shared_ptr<const VideoFrame> frame, std::int64_t timestamp_us)
{
	std::lock_guard<std::mutex> lock(mutex_);
	const TrackInfo *track = findTrack(identity, track_ref);
	// A muted track sends nothing, as a real publisher would.
	if (!track || track->muted || track->kind != TrackKind::KIND_VIDEO)
		return;
	// The item carries the counters that videoFramesDelivered() reads; nothing is counted at this
	// point.
	VideoItem item{std::move(frame), timestamp_us, stats_};
	// The key uses the sid even if the caller gave a name, so it still fits after the track is
	// renamed.
	TrackKey key{identity, track->sid};
	for (auto &client : clients_)
		client->deliverVideo(key, item);
}

void ServerRoomImpl::deliverAudio(const std::string &identity, const std::string &track_ref,
				  std::shared_ptr<const AudioFrame> frame)
{
	std::lock_guard<std::mutex> lock(mutex_);
	const TrackInfo *track = findTrack(identity, track_ref);
	if (!track || track->muted || track->kind != TrackKind::KIND_AUDIO)
		return;
	AudioItem item{std::move(frame), stats_};
	TrackKey key{identity, track->sid};
	for (auto &client : clients_)
		client->deliverAudio(key, item);
}

void ServerRoomImpl::startGenerator(const TrackKey &key, std::unique_ptr<Generator> generator)
{
	// Declared before the lock and so destroyed after it: the old generator's thread is joined
	// once generators_mutex_ is free. The pointer is null if the track had no generator.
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
	if (width <= 0 || height <= 0 || fps <= 0) {
		logf(LogWarning, "test pattern %dx%d at %d fps is not possible", width, height, fps);
		return;
	}
	// By sid from here on: a later track of the same name is another track.
	const std::string track_name = sidOf(identity, track);
	if (track_name.empty())
		return;
	// The period is cut to whole nanoseconds, 33333333 at 30 fps. While the track is muted the
	// generator goes on ticking, so the pattern has moved on when it is unmuted.
	auto generator = std::make_unique<Generator>(std::chrono::nanoseconds(1000000000LL / fps),
						     [this, identity, track_name, width, height, fps](std::uint64_t n) {
							     auto frame = std::make_shared<const VideoFrame>(
								     makeTestPattern(width, height, n));
							     // The timestamp is worked out from n, so rounding does not pile
							     // up: at 30 fps tick 1 gives 33333 µs and tick 30 exactly
							     // 1000000.
							     deliverVideo(identity, track_name, std::move(frame),
									  static_cast<std::int64_t>(n * 1000000 / fps));
						     });
	startGenerator({identity, track_name}, std::move(generator));
}

void ServerRoomImpl::startTone(const std::string &identity, const std::string &track, double frequency_hz, int channels,
			       int sample_rate)
{
	// A rate below 100 would leave no samples at all in a 10 ms frame.
	if (channels < 1 || channels > 2 || sample_rate < 100 || frequency_hz <= 0) {
		logf(LogWarning, "tone of %g Hz, %d channels at %d Hz is not possible", frequency_hz, channels,
		     sample_rate);
		return;
	}
	const std::string track_name = sidOf(identity, track);
	if (track_name.empty())
		return;
	// Samples per channel in 10 ms: 480 at 48000 Hz, 441 at 44100 Hz.
	const int samples = sample_rate / 100;
	auto generator = std::make_unique<Generator>(std::chrono::milliseconds(10), [this, identity, track_name,
										     frequency_hz, channels,
										     sample_rate,
										     samples](std::uint64_t n) {
		// -12 dBFS: plainly visible on a meter, far from clipping.
		const double amplitude = 32767.0 * 0.25118864315;
		// The phase advance per sample, in radians; 480 Hz at 48000 Hz gives a hundredth of a
		// turn.
		const double step = 2.0 * M_PI * frequency_hz / sample_rate;
		std::vector<std::int16_t> data(static_cast<std::size_t>(samples) * channels);
		for (int i = 0; i < samples; ++i) {
			// Counts samples from the start of the tone, so the wave runs on across frames without
			// a click: with 480 samples, frame 2 starts at sample 960.
			double t = static_cast<double>(n * samples + i);
			auto value = static_cast<std::int16_t>(std::lround(amplitude * std::sin(step * t)));
			// Channels are interleaved and carry the same value: in stereo, sample 3 fills data[6]
			// and data[7].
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
	// unpublishTrack() arrives here after the track is gone from the room, yet its generator is
	// still stored under that sid.
	if (sid.empty())
		sid = track;
	// Declared before the lock so that the thread is joined after generators_mutex_ is released.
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
	std::map<TrackKey, std::unique_ptr<Generator>> stopped;
	std::lock_guard<std::mutex> lock(generators_mutex_);
	// Empties the map in one step; the threads are joined when `stopped` goes, after the lock.
	// Calling this again is harmless, and new generators can be started afterwards.
	stopped.swap(generators_);
}

std::vector<testing::JoinRecord> ServerRoomImpl::joins() const
{
	return lockedCopy(mutex_, joins_);
}

// clients_ also holds clients still waiting out their join delay, so its size would count too
// many.
int ServerRoomImpl::joinedClients() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return static_cast<int>(
		std::count_if(clients_.begin(), clients_.end(), [](const auto &client) { return client->joined(); }));
}

std::vector<DisconnectReason> ServerRoomImpl::clientDisconnects() const
{
	return lockedCopy(mutex_, disconnects_);
}

int ServerRoomImpl::clientsDestroyed() const
{
	return lockedCopy(mutex_, destroyed_);
}

// Looks at clients that have completed a join, including those that have since left, until they
// are destroyed. `has` runs under mutex_, so it must not call sidOf() or other locking methods;
// callers look up the sid beforehand.
bool ServerRoomImpl::anyKnownClient(const std::function<bool(const Room::Impl &)> &has) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (const auto &weak : known_)
		if (auto client = weak.lock(); client && has(*client))
			return true;
	return false;
}

bool ServerRoomImpl::hasVideoCallback(const std::string &identity, const std::string &track) const
{
	std::string sid = sidOf(identity, track);
	// Falling back to the given text lets a test ask about an unpublished track by its sid, for
	// instance to see that its callback was removed.
	if (sid.empty())
		sid = track;
	return anyKnownClient([&](const Room::Impl &client) { return client.hasVideo({identity, sid}); });
}

bool ServerRoomImpl::hasAudioCallback(const std::string &identity, const std::string &track) const
{
	std::string sid = sidOf(identity, track);
	if (sid.empty())
		sid = track;
	return anyKnownClient([&](const Room::Impl &client) { return client.hasAudio({identity, sid}); });
}

bool ServerRoomImpl::trackDisabled(const std::string &identity, const std::string &track) const
{
	std::string sid = sidOf(identity, track);
	return anyKnownClient([&](const Room::Impl &client) { return client.disabledTrack({identity, sid}); });
}

int ServerRoomImpl::videoQualityAsked(const std::string &identity, const std::string &track) const
{
	std::string sid = sidOf(identity, track);
	int asked = -1;
	anyKnownClient([&](const Room::Impl &client) {
		asked = std::max(asked, client.askedQuality({identity, sid}));
		// Answering false keeps the search going, so all known clients are asked and the highest
		// answer wins. With no client the result is -1.
		return false;
	});
	return asked;
}

std::uint64_t ServerRoomImpl::videoFramesDelivered() const
{
	return stats_->video.load();
}

std::uint64_t ServerRoomImpl::audioFramesDelivered() const
{
	return stats_->audio.load();
}

// The snapshot of the room and the entry in clients_ are made under one lock, so no change can
// fall between them and be missed. A room whose token list is empty admits nobody.
bool ServerRoomImpl::clientJoining(const std::shared_ptr<Room::Impl> &client, const std::string &url,
				   const std::string &token, bool auto_subscribe)
{
	std::lock_guard<std::mutex> lock(mutex_);
	bool admitted = std::find(config_.tokens.begin(), config_.tokens.end(), token) != config_.tokens.end();
	// Recorded before the decision is acted on, so refused attempts show up in joins() too.
	joins_.push_back(testing::JoinRecord{url, token, auto_subscribe, admitted});
	if (!admitted)
		return false;
	// Joined to the server's view from here on, so that whatever happens
	// during the join delay reaches the client once it has joined.
	std::vector<ParticipantInfo> present;
	for (const auto &remote : remotes_)
		present.push_back(ParticipantInfo{remote.sid, remote.identity, remote.name, remote.tracks});
	client->beginJoin(config_, metadata_, present, config_.fail_subscriptions);
	// A client that joins again while still listed is not added twice, which would double its
	// notifications.
	if (std::find(clients_.begin(), clients_.end(), client) == clients_.end())
		clients_.push_back(client);
	return true;
}

void ServerRoomImpl::clientJoinFailed(const std::shared_ptr<Room::Impl> &client)
{
	std::lock_guard<std::mutex> lock(mutex_);
	removeFrom(clients_, client);
	client->leave();
}

bool ServerRoomImpl::clientJoined(const std::shared_ptr<Room::Impl> &client)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// The client is gone from the list if the room ended during its join delay; the join then
	// fails.
	if (std::find(clients_.begin(), clients_.end(), client) == clients_.end())
		return false;
	if (!client->completeJoin()) {
		removeFrom(clients_, client);
		return false;
	}
	// known_ outlasts a leave, so a client that rejoins may be there already; a second entry would
	// survive clientDestroyed().
	bool listed = std::any_of(known_.begin(), known_.end(),
				  [&](const std::weak_ptr<Room::Impl> &weak) { return weak.lock() == client; });
	if (!listed)
		known_.push_back(client);
	return true;
}

bool ServerRoomImpl::clientLeaves(const std::shared_ptr<Room::Impl> &client, DisconnectReason reason)
{
	std::lock_guard<std::mutex> lock(mutex_);
	disconnects_.push_back(reason);
	// Read before leave(), because the result tells whether the client was joined up to now. The
	// reason is recorded in either case.
	bool was_joined = client->joined();
	removeFrom(clients_, client);
	client->leave();
	return was_joined;
}

void ServerRoomImpl::clientDestroyed(const std::shared_ptr<Room::Impl> &client)
{
	std::lock_guard<std::mutex> lock(mutex_);
	removeFrom(clients_, client);
	auto it = std::find_if(known_.begin(), known_.end(),
			       [&](const std::weak_ptr<Room::Impl> &weak) { return weak.lock() == client; });
	// Counts only clients that completed a join at some time; erasing the entry keeps a repeated
	// call from counting twice.
	if (it != known_.end()) {
		known_.erase(it);
		++destroyed_;
	}
	client->leave();
}

Scheduler &scheduler()
{
	return registry().timers;
}

void stopScenarioTimers()
{
	scheduler().stop();
}

// Gives null for an unknown URL. The caller shares ownership, so the room stays valid even if it
// is unregistered or replaced meanwhile.
std::shared_ptr<ServerRoomImpl> findRoomImpl(const std::string &url)
{
	auto &reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);
	auto it = reg.rooms.find(url);
	return it == reg.rooms.end() ? nullptr : it->second;
}

void stopAllActivity()
{
	// Timers go first: a scenario event still to come could otherwise start a generator in a room
	// that was already stopped.
	stopScenarioTimers();
	for (auto &room : allRooms())
		room->stopGenerators();
}

} // namespace livekit::detail

namespace livekit::testing {

// Eight equal bars that shift one pixel to the left per frame and wrap round. At width 640, x = 80
// in frame 0 is column 80, and 80 * 8 / 640 picks bar 1, yellow; in frame 80, x = 0 has that
// colour.
std::uint32_t testPatternColour(int x, int width, std::uint64_t n)
{
	if (width <= 0)
		return detail::kBars[0];
	auto w = static_cast<std::uint64_t>(width);
	// Both parts are reduced before they are added, so a huge n cannot overflow the sum. The
	// column stays below w, which keeps the bar index at 7 or less.
	std::uint64_t column = (static_cast<std::uint64_t>(x < 0 ? 0 : x) % w + n % w) % w;
	return detail::kBars[column * 8 / w];
}

VideoFrame makeTestPatternFrame(int width, int height, std::uint64_t n)
{
	return detail::makeTestPattern(width, height, n);
}

// A URL holds one room at a time, and a new registration takes the place of the old one. The
// replaced room's generators stop, but its clients are not told.
std::shared_ptr<ServerRoom> registerRoom(const RoomConfig &config)
{
	auto room = std::make_shared<detail::ServerRoomImpl>(config);
	std::shared_ptr<detail::ServerRoomImpl> replaced;
	{
		auto &reg = detail::registry();
		std::lock_guard<std::mutex> lock(reg.mutex);
		replaced = std::move(reg.rooms[config.url]);
		reg.rooms[config.url] = room;
	}
	// Done after the registry lock is released, since joining the threads may take a while and
	// would hold up other lookups.
	if (replaced)
		replaced->stopGenerators();
	return room;
}

void unregisterRoom(const std::string &url)
{
	std::shared_ptr<detail::ServerRoomImpl> removed;
	{
		auto &reg = detail::registry();
		std::lock_guard<std::mutex> lock(reg.mutex);
		auto it = reg.rooms.find(url);
		if (it == reg.rooms.end())
			return;
		// Moved out so that the room, if this was its last owner, is destroyed at the end of the
		// function and not under the registry lock.
		removed = std::move(it->second);
		reg.rooms.erase(it);
	}
	removed->stopGenerators();
}

std::shared_ptr<ServerRoom> findRoom(const std::string &url)
{
	return detail::findRoomImpl(url);
}

namespace {
std::atomic<bool> unusable_flag{false};
}

void setUnusable(bool unusable)
{
	unusable_flag.store(unusable);
}

void resetServer()
{
	unusable_flag.store(false);
	// Stopped before the rooms are taken out, so that no scenario event runs against a room being
	// torn down.
	detail::stopScenarioTimers();
	std::map<std::string, std::shared_ptr<detail::ServerRoomImpl>> removed;
	{
		auto &reg = detail::registry();
		std::lock_guard<std::mutex> lock(reg.mutex);
		// The registry is empty from here on. A room pointer that a test still holds stays valid,
		// but its generators are stopped below.
		removed.swap(reg.rooms);
	}
	for (auto &entry : removed)
		entry.second->stopGenerators();
}

} // namespace livekit::testing

namespace livekit {

bool initialize(const LogLevel &level)
{
	// Set before the scenario is loaded, so that messages from loading already follow the
	// requested level.
	detail::setLogThreshold(level);
	const char *path = std::getenv("LIVEKIT_STANDIN_SCENARIO");
	// A bad scenario is logged and loads nothing; the SDK still starts.
	if (path && *path)
		testing::loadScenarioFile(path, nullptr);
	return true;
}

void shutdown()
{
	// Stops timers and generators but leaves the rooms registered; resetServer() is what removes
	// them.
	detail::stopAllActivity();
}

bool unusable()
{
	return testing::unusable_flag.load();
}

} // namespace livekit
