// What a participant publishes: the publications (the server's record of a
// track, kept while it is published) and the tracks a subscription brings.
#pragma once

#include <livekit/enums.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace livekit {

// The sid identifies a publication in its room; names may be empty or
// repeated (browser guests publish every track unnamed).
class TrackPublication {
public:
	TrackPublication(std::string sid, std::string name, TrackKind kind,
			 TrackSource source = TrackSource::SOURCE_UNKNOWN);
	virtual ~TrackPublication();
	std::string sid() const;
	std::string name() const;
	TrackKind kind() const;
	TrackSource source() const;
	bool muted() const;
	bool subscribed() const;

	// Backend internals, kept current by the backend.
	void setName(std::string name);
	void setMuted(bool muted);
	void markSubscribed(bool subscribed);

private:
	struct State;
	std::unique_ptr<State> state_;
};

class RemoteTrackPublication : public TrackPublication {
public:
	using TrackPublication::TrackPublication;

	// Requests to the server, answered by events (onTrackSubscribed,
	// onTrackUnsubscribed). None waits for the network. Without a room
	// behind the publication (it has left) they do nothing.
	void setSubscribed(bool subscribed);
	// A subscribed track that is not enabled stays subscribed but receives
	// nothing.
	void setEnabled(bool enabled);
	void setVideoQuality(VideoQuality quality);

	// Backend internals: what the requests above do.
	struct Requests {
		std::function<void(bool)> subscribe;
		std::function<void(bool)> enable;
		std::function<void(VideoQuality)> quality;
	};
	void setRequests(Requests requests);

private:
	std::mutex requests_mutex_;
	Requests requests_;
};

class Track {
public:
	Track(std::string sid, std::string name, TrackKind kind);
	virtual ~Track();
	const std::string &sid() const { return sid_; }
	const std::string &name() const { return name_; }
	TrackKind kind() const { return kind_; }

private:
	std::string sid_;
	std::string name_;
	TrackKind kind_;
};

class RemoteTrack : public Track {
public:
	using Track::Track;
};

} // namespace livekit
