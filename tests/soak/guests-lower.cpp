// The lower bound beside nerla-guests-bench in C++: one viewer on the engine
// backend the module uses, and nothing of the module or of libobs. It
// subscribes to exactly the cameras of the guests it is told to show, at
// their best layer, takes each frame in RGBA as the module asks the engine
// for it, and with NERLA_LOWER_SOUND=1 takes the same guests' sound too, at
// 48 kHz as the module does. Nothing else: no drawing, no playing, no copy.
// With NERLA_LOWER_ROOMS=1 it joins once for each guest shown.
//
//   nerla-guests-lower URL ID...      (the token in LIVEKIT_TOKEN)
//
// It speaks the lines of guests_lower.py, and counts the sound too:
// {"event": "ready", "cameras": {ID: sid}, "shown": [ID...]} once joined and
// subscribed; for each line "figures" on standard input {"event": "figures",
// "frames": {ID: n}, "sizes": {ID: "WxH"}, "sound": n, "bytes_received": -1}
// (frames, sizes and sound frames since the last figures; the engine's byte
// count is not read here, the kernel's is). It leaves when standard input
// closes.

#include <livekit/livekit.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void Say(const nlohmann::json &line)
{
	std::printf("%s\n", line.dump().c_str());
	std::fflush(stdout);
}

// What the frame callbacks count, read and reset by each "figures".
struct Counts {
	std::mutex mutex;
	std::map<std::string, long> frames;
	std::map<std::string, std::pair<int, int>> sizes; // the last frame's
	std::atomic<long> sound{0};
};

// identity -> the participant's first publication of that kind.
std::map<std::string, std::shared_ptr<livekit::RemoteTrackPublication>> Publications(const livekit::Room &room,
										     livekit::TrackKind kind)
{
	std::map<std::string, std::shared_ptr<livekit::RemoteTrackPublication>> found;
	for (const auto &weak : room.remoteParticipants()) {
		auto participant = weak.lock();
		if (!participant)
			continue;
		for (const auto &entry : participant->trackPublications())
			if (entry.second && entry.second->kind() == kind && !found.count(participant->identity()))
				found[participant->identity()] = entry.second;
	}
	return found;
}

struct Shown {
	std::string identity;
	std::string video_sid, audio_sid;
};

// Callbacks first, then the subscription, as the module binds: no first
// frame is missed.
std::vector<Shown> Show(livekit::Room &room, const std::vector<std::string> &identities, bool sound, Counts &counts)
{
	const auto cameras = Publications(room, livekit::TrackKind::KIND_VIDEO);
	const auto microphones = Publications(room, livekit::TrackKind::KIND_AUDIO);
	std::vector<Shown> shown;
	for (const std::string &identity : identities) {
		const auto camera = cameras.find(identity);
		if (camera == cameras.end())
			continue;
		Shown s{identity, camera->second->sid(), {}};
		livekit::VideoStream::Options options;
		options.capacity = 3;
		options.format = livekit::VideoBufferType::RGBA;
		room.setOnVideoFrameCallback(
			identity, s.video_sid,
			[&counts, identity](const livekit::VideoFrame &frame, std::int64_t) {
				std::lock_guard<std::mutex> lock(counts.mutex);
				counts.frames[identity]++;
				counts.sizes[identity] = {frame.width(), frame.height()};
			},
			options);
		camera->second->setSubscribed(true);
		camera->second->setVideoQuality(livekit::VideoQuality::High);
		const auto microphone = microphones.find(identity);
		if (sound && microphone != microphones.end()) {
			s.audio_sid = microphone->second->sid();
			room.setOnAudioFrameCallback(
				identity, s.audio_sid, [&counts](const livekit::AudioFrame &) { counts.sound++; },
				livekit::AudioStream::Options());
			microphone->second->setSubscribed(true);
		}
		shown.push_back(s);
	}
	return shown;
}

nlohmann::json Figures(Counts &counts)
{
	nlohmann::json line{{"event", "figures"}, {"bytes_received", -1}};
	std::lock_guard<std::mutex> lock(counts.mutex);
	line["frames"] = counts.frames;
	line["sizes"] = nlohmann::json::object();
	for (const auto &size : counts.sizes)
		line["sizes"][size.first] =
			std::to_string(size.second.first) + "x" + std::to_string(size.second.second);
	line["sound"] = counts.sound.exchange(0);
	counts.frames.clear();
	counts.sizes.clear();
	return line;
}

// Joined, with every guest's camera listed, whether or not it is shown; null
// if the join failed.
std::unique_ptr<livekit::Room> Join(const std::string &url, const std::string &token, size_t guests)
{
	auto room = std::make_unique<livekit::Room>();
	livekit::RoomOptions options;
	options.auto_subscribe = false;
	if (!room->connect(url, token, options))
		return nullptr;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (Publications(*room, livekit::TrackKind::KIND_VIDEO).size() < guests &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	return room;
}

bool Set(const char *name)
{
	const char *value = std::getenv(name);
	return value && std::strcmp(value, "1") == 0;
}

// The words of an environment variable, in order.
std::vector<std::string> Words(const char *name)
{
	std::vector<std::string> words;
	std::istringstream in(std::getenv(name) ? std::getenv(name) : "");
	for (std::string word; in >> word;)
		words.push_back(word);
	return words;
}

int Run(const std::string &url, const std::vector<std::string> &identities)
{
	const char *guests = std::getenv("NERLA_GUESTS");
	const size_t expected = guests ? static_cast<size_t>(std::atoi(guests)) : 1;
	// With NERLA_LOWER_ROOMS=1, a room of its own for each guest shown, as
	// each of the module's sources joins: what that costs without libobs.
	// Each joins as an identity of its own (LIVEKIT_ROOM_TOKENS, one token
	// for each, in order).
	const bool own_rooms = Set("NERLA_LOWER_ROOMS");
	const std::vector<std::string> tokens = Words(own_rooms ? "LIVEKIT_ROOM_TOKENS" : "LIVEKIT_TOKEN");
	const bool sound = Set("NERLA_LOWER_SOUND");
	// Before the rooms: their callbacks count into it until they are gone.
	Counts counts;
	std::vector<std::unique_ptr<livekit::Room>> rooms;
	std::vector<std::vector<Shown>> shown;
	for (size_t i = 0; i < (own_rooms ? identities.size() : 1); i++) {
		rooms.push_back(i < tokens.size() ? Join(url, tokens[i], expected) : nullptr);
		if (!rooms.back()) {
			Say({{"event", "error"}, {"error", "the join failed"}});
			return 1;
		}
		shown.push_back(Show(*rooms.back(), own_rooms ? std::vector<std::string>{identities[i]} : identities,
				     sound, counts));
	}
	nlohmann::json ready{{"event", "ready"},
			     {"cameras", nlohmann::json::object()},
			     {"shown", nlohmann::json::array()}};
	for (const auto &camera : Publications(*rooms.front(), livekit::TrackKind::KIND_VIDEO))
		ready["cameras"][camera.first] = camera.second->sid();
	for (const auto &in_room : shown)
		for (const Shown &s : in_room)
			ready["shown"].push_back(s.identity);
	Say(ready);
	std::string line;
	while (std::getline(std::cin, line))
		if (line == "figures")
			Say(Figures(counts));
	for (size_t i = 0; i < rooms.size(); i++) {
		for (const Shown &s : shown[i]) {
			rooms[i]->clearOnVideoFrameCallback(s.identity, s.video_sid);
			if (!s.audio_sid.empty())
				rooms[i]->clearOnAudioFrameCallback(s.identity, s.audio_sid);
		}
		rooms[i]->disconnect(livekit::DisconnectReason::ClientInitiated);
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: nerla-guests-lower URL ID...\n");
		return 2;
	}
	livekit::initialize(livekit::LogLevel::Warn);
	int status = 1;
	{
		std::vector<std::string> identities(argv + 2, argv + argc);
		status = Run(argv[1], identities);
	}
	livekit::shutdown();
	return status;
}
