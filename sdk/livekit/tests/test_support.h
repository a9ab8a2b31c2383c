// Helpers for the tests of both backends: waiting with generous time-outs, a
// delegate that records what it is told, the host's log as a test program
// receives it, and calls that must wait for a running handler.
#pragma once

#include <livekit/livekit.h>
#include <livekit/testing/local_server.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace livekit_test {

constexpr auto kPatience = std::chrono::seconds(20);

// Polls until the condition holds or the time is up; true when it held.
inline bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout,
		    std::chrono::milliseconds poll = std::chrono::milliseconds(20))
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < deadline) {
		if (condition())
			return true;
		std::this_thread::sleep_for(poll);
	}
	return condition();
}

// The sid of the participant's first publication of that name as the room
// knows it, empty when there is none: frame callbacks take sids.
inline std::string sidOf(const livekit::Room &room, const std::string &identity, const std::string &name)
{
	auto participant = room.remoteParticipant(identity).lock();
	if (!participant)
		return {};
	for (const auto &entry : participant->trackPublications())
		if (entry.second && entry.second->name() == name)
			return entry.first;
	return {};
}

inline bool eventually(const std::function<bool()> &condition)
{
	return waitFor(condition, kPatience, std::chrono::milliseconds(2));
}

// Each event becomes one line, kept with the thread it came on. Full lines
// name a track as "alice/camera" and carry sids and reasons ("subscribed
// alice/camera/TR_...", "room disconnected 5"); plain ones, for the engine
// whose sids are random, read "subscribed presenter camera" and "room
// disconnected".
class Recorder : public livekit::RoomDelegate {
public:
	enum class Style { Full, Plain };
	struct Entry {
		std::thread::id thread;
		std::string what;
	};

	explicit Recorder(Style style = Style::Full) : full_(style == Style::Full) {}

	// Set by a test once it has let go of the recorder: lines after it count.
	std::atomic<bool> detached{false};
	std::atomic<int> after_detach{0};

	std::vector<Entry> all() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return entries_;
	}

	std::vector<std::string> lines() const
	{
		std::vector<std::string> out;
		for (const auto &entry : all())
			out.push_back(entry.what);
		return out;
	}

	std::set<std::thread::id> threads() const
	{
		std::set<std::thread::id> out;
		for (const auto &entry : all())
			out.insert(entry.thread);
		return out;
	}

	// The position of the first such line, -1 for none.
	int index(const std::string &line) const
	{
		auto seen = lines();
		auto it = std::find(seen.begin(), seen.end(), line);
		return it == seen.end() ? -1 : static_cast<int>(it - seen.begin());
	}

	bool has(const std::string &line) const { return index(line) >= 0; }

	bool waitFor(const std::string &line) const
	{
		return eventually([&] { return has(line); });
	}

	bool waitForCount(std::size_t count) const
	{
		return eventually([&] { return lines().size() >= count; });
	}

	void onParticipantConnected(livekit::Room &, const livekit::ParticipantConnectedEvent &e) override
	{
		add("connected " + identity(e.participant));
	}
	void onParticipantDisconnected(livekit::Room &, const livekit::ParticipantDisconnectedEvent &e) override
	{
		add("disconnected " + identity(e.participant));
	}
	void onTrackPublished(livekit::Room &, const livekit::TrackPublishedEvent &e) override
	{
		add("published " + track(e.participant, nullptr, e.publication.get()));
	}
	void onTrackUnpublished(livekit::Room &, const livekit::TrackUnpublishedEvent &e) override
	{
		add("unpublished " + track(e.participant, nullptr, e.publication.get()));
	}
	void onTrackSubscribed(livekit::Room &, const livekit::TrackSubscribedEvent &e) override
	{
		add("subscribed " + track(e.participant, e.track.get(), e.publication.get()) +
		    (full_ ? "/" + e.track->sid() : ""));
	}
	void onTrackUnsubscribed(livekit::Room &, const livekit::TrackUnsubscribedEvent &e) override
	{
		add("unsubscribed " + track(e.participant, e.track.get(), e.publication.get()));
	}
	void onTrackSubscriptionFailed(livekit::Room &, const livekit::TrackSubscriptionFailedEvent &e) override
	{
		add("subscription failed " + identity(e.participant) + "/" + e.track_sid + ": " + e.error);
	}
	void onTrackMuted(livekit::Room &, const livekit::TrackMutedEvent &e) override
	{
		add("muted " + track(e.participant, nullptr, e.publication.get()));
	}
	void onTrackUnmuted(livekit::Room &, const livekit::TrackUnmutedEvent &e) override
	{
		add("unmuted " + track(e.participant, nullptr, e.publication.get()));
	}
	void onRoomMetadataChanged(livekit::Room &, const livekit::RoomMetadataChangedEvent &e) override
	{
		add("metadata " + e.old_metadata + " -> " + e.new_metadata);
	}
	void onParticipantNameChanged(livekit::Room &, const livekit::ParticipantNameChangedEvent &e) override
	{
		add("renamed " + identity(e.participant) + " " + e.old_name + " -> " + e.new_name);
	}
	void onDisconnected(livekit::Room &, const livekit::DisconnectedEvent &e) override
	{
		add("room disconnected" + (full_ ? " " + std::to_string(static_cast<int>(e.reason)) : ""));
	}
	void onReconnecting(livekit::Room &, const livekit::ReconnectingEvent &) override { add("reconnecting"); }
	void onReconnected(livekit::Room &, const livekit::ReconnectedEvent &) override { add("reconnected"); }

protected:
	virtual void add(const std::string &line)
	{
		if (detached)
			after_detach++;
		std::lock_guard<std::mutex> lock(mutex_);
		entries_.push_back({std::this_thread::get_id(), line});
	}

private:
	static std::string identity(const livekit::Participant *participant)
	{
		return participant ? participant->identity() : "";
	}

	// The track by the name of its subscribed track, else of its publication.
	std::string track(const livekit::Participant *participant, const livekit::Track *subscribed,
			  const livekit::TrackPublication *publication) const
	{
		std::string name = subscribed ? subscribed->name() : publication ? publication->name() : "";
		return identity(participant) + (full_ ? "/" : " ") + name;
	}

	const bool full_;
	mutable std::mutex mutex_;
	std::vector<Entry> entries_;
};

// Sets the delegate, then joins.
inline bool connectWith(livekit::Room &room, livekit::RoomDelegate &delegate, const std::string &url,
			const std::string &token, const livekit::RoomOptions &options = livekit::RoomOptions{})
{
	room.setDelegate(&delegate);
	return room.connect(url, token, options);
}

// Runs `call` on a thread of its own while a handler or callback it has to
// wait for is held, then lets that go with `release`. True when `call` had
// returned 50 ms after it began, before the release: it did not wait.
inline bool returnedWhileHeld(const std::function<void()> &call, const std::function<void()> &release)
{
	std::atomic<bool> returned{false};
	std::thread caller([&] {
		call();
		returned = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	bool early = returned.load();
	release();
	caller.join();
	return early;
}

// The host's log (libobs's blog), which a test program provides itself: its
// blog hands each line to add().
class CapturedLog {
public:
	void add(int level, const char *format, va_list args)
	{
		char text[4096];
		std::vsnprintf(text, sizeof(text), format, args);
		std::lock_guard<std::mutex> lock(mutex_);
		lines_.emplace_back(level, text);
	}

	// The lines so far, which are then forgotten.
	std::vector<std::pair<int, std::string>> take()
	{
		std::vector<std::pair<int, std::string>> taken;
		std::lock_guard<std::mutex> lock(mutex_);
		taken.swap(lines_);
		return taken;
	}

	// Whether a line holds `part`, at `level` unless that is negative.
	bool has(const std::string &part, int level = -1) const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (const auto &line : lines_)
			if (line.second.find(part) != std::string::npos && (level < 0 || line.first == level))
				return true;
		return false;
	}

	std::string text() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		std::string all;
		for (const auto &line : lines_)
			all += std::to_string(line.first) + " " + line.second + "\n";
		return all;
	}

private:
	mutable std::mutex mutex_;
	std::vector<std::pair<int, std::string>> lines_;
};

inline CapturedLog &capturedLog()
{
	// Never destroyed: the engine's threads may still log while the process
	// exits.
	static CapturedLog *log = new CapturedLog;
	return *log;
}

// For the stand-in's tests: a room of the local server that admits `token`.
inline livekit::testing::RoomConfig roomConfig(const std::string &url, const std::string &token = "token")
{
	livekit::testing::RoomConfig config;
	config.url = url;
	config.tokens = {token};
	config.name = "room at " + url;
	return config;
}

} // namespace livekit_test
