// Helpers for the stand-in's tests: a delegate that records what it is told
// and waiting with generous time-outs.
#pragma once

#include <livekit/livekit.h>
#include <livekit/testing/local_server.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace standin_test {

constexpr auto kPatience = std::chrono::seconds(20);

// Polls until the condition holds or the patience runs out.
inline bool eventually(const std::function<bool()> &condition)
{
	auto deadline = std::chrono::steady_clock::now() + kPatience;
	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

// Each event becomes one line, e.g. "published alice/camera".
class Recorder : public livekit::RoomDelegate {
public:
	std::vector<std::string> lines() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return lines_;
	}

	std::set<std::thread::id> threads() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return threads_;
	}

	bool waitFor(const std::string &line) const
	{
		return eventually([&] {
			std::lock_guard<std::mutex> lock(mutex_);
			for (const auto &l : lines_)
				if (l == line)
					return true;
			return false;
		});
	}

	bool waitForCount(std::size_t count) const
	{
		return eventually([&] { return lines().size() >= count; });
	}

	void onParticipantConnected(livekit::Room &, const livekit::ParticipantConnectedEvent &e) override
	{
		add("connected " + e.participant->identity());
	}
	void onParticipantDisconnected(livekit::Room &, const livekit::ParticipantDisconnectedEvent &e) override
	{
		add("disconnected " + e.participant->identity());
	}
	void onTrackPublished(livekit::Room &, const livekit::TrackPublishedEvent &e) override
	{
		add("published " + e.participant->identity() + "/" + e.publication->name());
	}
	void onTrackUnpublished(livekit::Room &, const livekit::TrackUnpublishedEvent &e) override
	{
		add("unpublished " + e.participant->identity() + "/" + e.publication->name());
	}
	void onTrackSubscribed(livekit::Room &, const livekit::TrackSubscribedEvent &e) override
	{
		add("subscribed " + e.participant->identity() + "/" + e.publication->name() + "/" + e.track->sid());
	}
	void onTrackUnsubscribed(livekit::Room &, const livekit::TrackUnsubscribedEvent &e) override
	{
		add("unsubscribed " + e.participant->identity() + "/" + e.publication->name());
	}
	void onTrackSubscriptionFailed(livekit::Room &, const livekit::TrackSubscriptionFailedEvent &e) override
	{
		add("subscription failed " + e.participant->identity() + "/" + e.track_sid + ": " + e.error);
	}
	void onTrackMuted(livekit::Room &, const livekit::TrackMutedEvent &e) override
	{
		add("muted " + e.participant->identity() + "/" + e.publication->name());
	}
	void onTrackUnmuted(livekit::Room &, const livekit::TrackUnmutedEvent &e) override
	{
		add("unmuted " + e.participant->identity() + "/" + e.publication->name());
	}
	void onRoomMetadataChanged(livekit::Room &, const livekit::RoomMetadataChangedEvent &e) override
	{
		add("metadata " + e.old_metadata + " -> " + e.new_metadata);
	}
	void onParticipantNameChanged(livekit::Room &, const livekit::ParticipantNameChangedEvent &e) override
	{
		add("renamed " + e.participant->identity() + " " + e.old_name + " -> " + e.new_name);
	}
	void onDisconnected(livekit::Room &, const livekit::DisconnectedEvent &e) override
	{
		add("room disconnected " + std::to_string(static_cast<int>(e.reason)));
	}
	void onReconnecting(livekit::Room &, const livekit::ReconnectingEvent &) override { add("reconnecting"); }
	void onReconnected(livekit::Room &, const livekit::ReconnectedEvent &) override { add("reconnected"); }

protected:
	virtual void add(const std::string &line)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		lines_.push_back(line);
		threads_.insert(std::this_thread::get_id());
	}

	mutable std::mutex mutex_;
	std::vector<std::string> lines_;
	std::set<std::thread::id> threads_;
};

inline livekit::testing::RoomConfig roomConfig(const std::string &url, const std::string &token = "token")
{
	livekit::testing::RoomConfig config;
	config.url = url;
	config.tokens = {token};
	config.name = "room at " + url;
	return config;
}

} // namespace standin_test
