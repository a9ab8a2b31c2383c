// The SDK's plain records: participants, publications, tracks and frames.
// Shared by both backends.
#include "common/locked.h"

#include <livekit/livekit.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace livekit {

// The name may change on a backend's thread while handlers read it.
struct TrackPublication::State {
	// Set by the constructor and not written afterwards, so sid() reads it without the mutex; the
	// same holds for kind and source.
	std::string sid;
	mutable std::mutex mutex;
	std::string name;
	TrackKind kind;
	TrackSource source;
	// Single flags that are read and written on their own, so an atomic is enough and muted()
	// takes no lock.
	std::atomic<bool> muted{false};
	std::atomic<bool> subscribed{false};
};

// The values fill State in the order of its fields. The empty braces stand for the mutex, which
// can be neither copied nor moved, so a field added to State must be added here in its place. Both
// flags start false.
TrackPublication::TrackPublication(std::string sid, std::string name, TrackKind kind, TrackSource source)
	: state_(new State{std::move(sid), {}, std::move(name), kind, source})
{
}

TrackPublication::~TrackPublication() = default;

std::string TrackPublication::sid() const
{
	return state_->sid;
}

std::string TrackPublication::name() const
{
	return detail::lockedCopy(state_->mutex, state_->name);
}

void TrackPublication::setName(std::string name)
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	state_->name = std::move(name);
}

TrackSource TrackPublication::source() const
{
	return state_->source;
}

TrackKind TrackPublication::kind() const
{
	return state_->kind;
}

bool TrackPublication::muted() const
{
	return state_->muted.load();
}

bool TrackPublication::subscribed() const
{
	return state_->subscribed.load();
}

void TrackPublication::setMuted(bool muted)
{
	state_->muted.store(muted);
}

void TrackPublication::markSubscribed(bool subscribed)
{
	state_->subscribed.store(subscribed);
}

// Replaces the three requests together. A request that a caller has already copied out may still
// run after this returns, so what it captures must stay valid that long.
void RemoteTrackPublication::setRequests(Requests requests)
{
	std::lock_guard<std::mutex> lock(requests_mutex_);
	requests_ = std::move(requests);
}

// A copy is called, outside the lock: a backend's request may raise events
// that read the publication.
void RemoteTrackPublication::setSubscribed(bool subscribed)
{
	// With no request set the call does nothing. The subscribed flag is left alone here as well:
	// subscribed() changes through markSubscribed.
	std::function<void(bool)> request = detail::lockedCopy(requests_mutex_, requests_.subscribe);
	if (request)
		request(subscribed);
}

void RemoteTrackPublication::setEnabled(bool enabled)
{
	std::function<void(bool)> request = detail::lockedCopy(requests_mutex_, requests_.enable);
	if (request)
		request(enabled);
}

void RemoteTrackPublication::setVideoQuality(VideoQuality quality)
{
	std::function<void(VideoQuality)> request = detail::lockedCopy(requests_mutex_, requests_.quality);
	if (request)
		request(quality);
}

Track::Track(std::string sid, std::string name, TrackKind kind)
	: sid_(std::move(sid)), name_(std::move(name)), kind_(kind)
{
}

Track::~Track() = default;

// Name and metadata change on the server's thread while handlers read them.
struct Participant::State {
	// Guards name and metadata. sid and identity are written in the constructor, before another
	// thread can see the object, and are read without it.
	mutable std::mutex mutex;
	std::string sid;
	std::string identity;
	std::string name;
	std::string metadata;
};

Participant::Participant(std::string sid, std::string identity, std::string name) : state_(new State)
{
	state_->sid = std::move(sid);
	state_->identity = std::move(identity);
	state_->name = std::move(name);
}

Participant::~Participant() = default;

std::string Participant::sid() const
{
	return state_->sid;
}

std::string Participant::identity() const
{
	return state_->identity;
}

std::string Participant::name() const
{
	return detail::lockedCopy(state_->mutex, state_->name);
}

std::string Participant::metadata() const
{
	return detail::lockedCopy(state_->mutex, state_->metadata);
}

void Participant::setName(std::string name)
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	state_->name = std::move(name);
}

void Participant::setMetadata(std::string metadata)
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	state_->metadata = std::move(metadata);
}

struct RemoteParticipant::Publications {
	mutable std::mutex mutex;
	PublicationMap map;
};

RemoteParticipant::RemoteParticipant(std::string sid, std::string identity, std::string name)
	: Participant(std::move(sid), std::move(identity), std::move(name)), publications_(new Publications)
{
}

RemoteParticipant::~RemoteParticipant() = default;

// The map is copied but its shared pointers lead to the same publications, so a caller can walk
// the result without the lock while publications are added or removed.
RemoteParticipant::PublicationMap RemoteParticipant::trackPublications() const
{
	return detail::lockedCopy(publications_->mutex, publications_->map);
}

// Adds a publication, or replaces the one with the same sid in its old position; a null one is
// ignored. With A, B, C held, a second B leaves the order A, B, C.
void RemoteParticipant::addPublication(std::shared_ptr<RemoteTrackPublication> publication)
{
	if (!publication)
		return;
	std::lock_guard<std::mutex> lock(publications_->mutex);
	// Copied out first, because the publication is moved from in both branches below.
	std::string sid = publication->sid();
	auto &map = publications_->map;
	auto it = std::find_if(map.begin(), map.end(), [&](const auto &entry) { return entry.first == sid; });
	if (it != map.end())
		it->second = std::move(publication);
	else
		map.emplace_back(std::move(sid), std::move(publication));
}

std::shared_ptr<RemoteTrackPublication> RemoteParticipant::trackPublication(const std::string &sid) const
{
	std::lock_guard<std::mutex> lock(publications_->mutex);
	for (const auto &entry : publications_->map)
		if (entry.first == sid)
			return entry.second;
	return nullptr;
}

// Hands the publication back so that the caller can still report it after it has left the map;
// null when the sid is unknown.
std::shared_ptr<RemoteTrackPublication> RemoteParticipant::removePublication(const std::string &sid)
{
	std::lock_guard<std::mutex> lock(publications_->mutex);
	auto &map = publications_->map;
	auto it = std::find_if(map.begin(), map.end(), [&](const auto &entry) { return entry.first == sid; });
	if (it == map.end())
		return nullptr;
	auto publication = std::move(it->second);
	map.erase(it);
	return publication;
}

VideoFrame::VideoFrame() = default;

VideoFrame::VideoFrame(int width, int height, VideoBufferType type, std::vector<std::uint8_t> data)
	: width_(width), height_(height), type_(type), data_(std::move(data))
{
}

// Keeps a pointer to the bytes instead of a copy, so they must stay valid for as long as the frame
// is read.
VideoFrame::VideoFrame(int width, int height, VideoBufferType type, const std::uint8_t *data, std::size_t size)
	: width_(width), height_(height), type_(type), view_(data), view_size_(size)
{
}

AudioFrame::AudioFrame() = default;

// The counts are stored as given, not checked against data: 480 samples per channel in 2 channels
// go with 960 values.
AudioFrame::AudioFrame(std::vector<std::int16_t> data, int sample_rate, int num_channels, int samples_per_channel)
	: data_(std::move(data)),
	  sample_rate_(sample_rate),
	  num_channels_(num_channels),
	  samples_per_channel_(samples_per_channel)
{
}

} // namespace livekit
