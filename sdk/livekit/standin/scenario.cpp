// Scenario files: rooms, participants, tracks and timed events as JSON.
#include "server_room.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace livekit::detail {

void Scheduler::schedule(Clock::time_point when, std::function<void()> action)
{
	std::lock_guard<std::mutex> lock(mutex_);
	due_.emplace(when, std::move(action));
	if (!thread_.joinable()) {
		std::uint64_t generation = generation_;
		thread_ = std::thread([this, generation] { run(generation); });
	}
	cv_.notify_one();
}

void Scheduler::stop()
{
	std::thread finished;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		++generation_;
		due_.clear();
		finished = std::move(thread_);
	}
	cv_.notify_one();
	if (finished.joinable() && finished.get_id() != std::this_thread::get_id())
		finished.join();
	else if (finished.joinable())
		finished.detach();
}

void Scheduler::run(std::uint64_t generation)
{
	// A thread left over from before a stop ends even if a new one started.
	std::unique_lock<std::mutex> lock(mutex_);
	while (generation == generation_) {
		if (due_.empty()) {
			cv_.wait(lock);
			continue;
		}
		auto next = due_.begin();
		// A copy: the entry may be gone when the wait returns.
		const Clock::time_point when = next->first;
		if (Clock::now() < when) {
			cv_.wait_until(lock, when);
			continue;
		}
		auto action = std::move(next->second);
		due_.erase(next);
		lock.unlock();
		action();
		lock.lock();
	}
}

namespace {

using nlohmann::json;

struct TrackSpec {
	TrackKind kind = TrackKind::KIND_UNKNOWN;
	std::string name;
	TrackSource source = TrackSource::SOURCE_UNKNOWN;
	bool muted = false;
	bool has_generator = false;
	int width = 0, height = 0, fps = 0; // video
	double frequency = 0;               // audio
	int channels = 1, sample_rate = 48000;
};

struct ParticipantSpec {
	std::string identity;
	std::string name;
	std::vector<TrackSpec> tracks;
};

struct EventSpec {
	long long at_ms = 0;
	std::string type;
	ParticipantSpec participant; // join
	std::string identity;
	std::string track_name;
	TrackSpec track;  // publish
	std::string text; // metadata, rename, error
	DisconnectReason reason = DisconnectReason::RoomDeleted;
};

struct RoomSpec {
	testing::RoomConfig config;
	std::vector<ParticipantSpec> participants;
	std::vector<EventSpec> events;
};

// Checks the document's shape; the first fault names its place as a path.
class Reader {
public:
	std::string error;

	bool fail(const std::string &path, const std::string &what)
	{
		if (error.empty())
			error = path + ": " + what;
		return false;
	}

	bool object(const json &value, const std::string &path)
	{
		return value.is_object() || fail(path, "expected an object");
	}

	bool text(const json &obj, const char *key, const std::string &path, std::string &out, bool required)
	{
		auto it = obj.find(key);
		if (it == obj.end())
			return !required || fail(path, std::string("\"") + key + "\" is missing");
		if (!it->is_string())
			return fail(path + "." + key, "expected a string");
		out = it->get<std::string>();
		return true;
	}

	bool flag(const json &obj, const char *key, const std::string &path, bool &out)
	{
		auto it = obj.find(key);
		if (it == obj.end())
			return true;
		if (!it->is_boolean())
			return fail(path + "." + key, "expected true or false");
		out = it->get<bool>();
		return true;
	}

	bool integer(const json &obj, const char *key, const std::string &path, long long &out, long long min,
		     long long max, bool required)
	{
		auto it = obj.find(key);
		if (it == obj.end())
			return !required || fail(path, std::string("\"") + key + "\" is missing");
		if (!it->is_number_integer())
			return fail(path + "." + key, "expected a whole number");
		long long value = it->get<long long>();
		if (value < min || value > max)
			return fail(path + "." + key,
				    "out of range " + std::to_string(min) + " to " + std::to_string(max));
		out = value;
		return true;
	}

	bool number(const json &obj, const char *key, const std::string &path, double &out, bool required)
	{
		auto it = obj.find(key);
		if (it == obj.end())
			return !required || fail(path, std::string("\"") + key + "\" is missing");
		if (!it->is_number() || it->get<double>() <= 0)
			return fail(path + "." + key, "expected a positive number");
		out = it->get<double>();
		return true;
	}

	// An absent list reads as empty.
	const json *list(const json &obj, const char *key, const std::string &path)
	{
		static const json empty = json::array();
		auto it = obj.find(key);
		if (it == obj.end())
			return &empty;
		if (!it->is_array()) {
			fail(path + "." + key, "expected a list");
			return nullptr;
		}
		return &*it;
	}

	// Reads every entry of an optional list with `read`; the first fault
	// ends it.
	template<typename Entry>
	bool items(const json &obj, const char *key, const std::string &path, std::vector<Entry> &out,
		   bool (Reader::*read)(const json &, const std::string &, Entry &))
	{
		const json *entries = list(obj, key, path);
		if (!entries)
			return false;
		for (std::size_t i = 0; i < entries->size(); ++i) {
			Entry entry;
			if (!(this->*read)((*entries)[i], path + "." + key + "[" + std::to_string(i) + "]", entry))
				return false;
			out.push_back(std::move(entry));
		}
		return true;
	}

	bool token(const json &value, const std::string &path, std::string &out)
	{
		if (!value.is_string())
			return fail(path, "expected a string");
		out = value.get<std::string>();
		return true;
	}

	bool track(const json &value, const std::string &path, TrackSpec &out)
	{
		if (!object(value, path))
			return false;
		std::string kind, source;
		if (!text(value, "kind", path, kind, true) || !text(value, "name", path, out.name, false) ||
		    !text(value, "source", path, source, false) || !flag(value, "muted", path, out.muted))
			return false;
		static const std::pair<const char *, TrackSource> kSources[] = {
			{"", TrackSource::SOURCE_UNKNOWN},
			{"camera", TrackSource::SOURCE_CAMERA},
			{"microphone", TrackSource::SOURCE_MICROPHONE},
			{"screen_share", TrackSource::SOURCE_SCREENSHARE},
			{"screen_share_audio", TrackSource::SOURCE_SCREENSHARE_AUDIO},
		};
		auto known = std::find_if(std::begin(kSources), std::end(kSources),
					  [&](const auto &entry) { return source == entry.first; });
		if (known == std::end(kSources))
			return fail(path + ".source",
				    "expected \"camera\", \"microphone\", \"screen_share\" or \"screen_share_audio\"");
		out.source = known->second;
		if (kind == "video")
			out.kind = TrackKind::KIND_VIDEO;
		else if (kind == "audio")
			out.kind = TrackKind::KIND_AUDIO;
		else
			return fail(path + ".kind", "expected \"video\" or \"audio\"");
		auto it = value.find("generator");
		if (it == value.end())
			return true;
		const std::string gpath = path + ".generator";
		if (!object(*it, gpath))
			return false;
		out.has_generator = true;
		long long a = 0, b = 0, c = 0;
		if (out.kind == TrackKind::KIND_VIDEO) {
			if (!integer(*it, "width", gpath, a, 2, 7680, true) ||
			    !integer(*it, "height", gpath, b, 2, 4320, true) ||
			    !integer(*it, "fps", gpath, c, 1, 240, true))
				return false;
			out.width = static_cast<int>(a);
			out.height = static_cast<int>(b);
			out.fps = static_cast<int>(c);
			return true;
		}
		long long channels = 1, rate = 48000;
		if (!number(*it, "frequency", gpath, out.frequency, true) ||
		    !integer(*it, "channels", gpath, channels, 1, 2, false) ||
		    !integer(*it, "sample_rate", gpath, rate, 8000, 192000, false))
			return false;
		out.channels = static_cast<int>(channels);
		out.sample_rate = static_cast<int>(rate);
		return true;
	}

	bool participant(const json &value, const std::string &path, ParticipantSpec &out)
	{
		return object(value, path) && text(value, "identity", path, out.identity, true) &&
		       text(value, "name", path, out.name, false) &&
		       items(value, "tracks", path, out.tracks, &Reader::track);
	}

	bool event(const json &value, const std::string &path, EventSpec &out)
	{
		if (!object(value, path) || !integer(value, "at_ms", path, out.at_ms, 0, 86400000LL * 365, true) ||
		    !text(value, "type", path, out.type, true))
			return false;
		const std::string &type = out.type;
		if (type == "join")
			return participant(value, path, out.participant);
		if (type == "leave")
			return text(value, "identity", path, out.identity, true);
		if (type == "rename")
			return text(value, "identity", path, out.identity, true) &&
			       text(value, "name", path, out.text, true);
		if (type == "publish") {
			auto it = value.find("track");
			if (it == value.end())
				return fail(path, "\"track\" is missing");
			return text(value, "identity", path, out.identity, true) &&
			       track(*it, path + ".track", out.track);
		}
		if (type == "unpublish" || type == "mute" || type == "unmute")
			return text(value, "identity", path, out.identity, true) &&
			       text(value, "track", path, out.track_name, true);
		if (type == "fail_subscription") {
			out.text = "subscription failed";
			return text(value, "identity", path, out.identity, true) &&
			       text(value, "track", path, out.track_name, true) &&
			       text(value, "error", path, out.text, false);
		}
		if (type == "metadata")
			return text(value, "metadata", path, out.text, true);
		if (type == "end_room") {
			long long reason = static_cast<long long>(DisconnectReason::RoomDeleted);
			if (!integer(value, "reason", path, reason, 0, 7, false))
				return false;
			out.reason = static_cast<DisconnectReason>(reason);
			return true;
		}
		if (type == "reconnecting" || type == "reconnected")
			return true;
		return fail(path + ".type", "unknown event type \"" + type + "\"");
	}

	bool room(const json &value, const std::string &path, RoomSpec &out)
	{
		testing::RoomConfig &config = out.config;
		long long delay = 0;
		long long leave_delay = 0;
		if (!object(value, path) || !text(value, "url", path, config.url, true) ||
		    !text(value, "name", path, config.name, false) ||
		    !text(value, "metadata", path, config.metadata, false) ||
		    !integer(value, "join_delay_ms", path, delay, 0, 600000, false) ||
		    !integer(value, "leave_delay_ms", path, leave_delay, 0, 600000, false) ||
		    !flag(value, "join_fails", path, config.join_fails) ||
		    !flag(value, "fail_subscriptions", path, config.fail_subscriptions))
			return false;
		config.join_delay = std::chrono::milliseconds(delay);
		config.leave_delay = std::chrono::milliseconds(leave_delay);
		return items(value, "tokens", path, config.tokens, &Reader::token) &&
		       items(value, "participants", path, out.participants, &Reader::participant) &&
		       items(value, "events", path, out.events, &Reader::event);
	}
};

// Keeps the parser's report of where and why it gave up; every other
// callback accepts.
struct ErrorFinder : nlohmann::json_sax<json> {
	std::string message;

	bool null() override { return true; }
	bool boolean(bool) override { return true; }
	bool number_integer(number_integer_t) override { return true; }
	bool number_unsigned(number_unsigned_t) override { return true; }
	bool number_float(number_float_t, const string_t &) override { return true; }
	bool string(string_t &) override { return true; }
	bool binary(binary_t &) override { return true; }
	bool start_object(std::size_t) override { return true; }
	bool key(string_t &) override { return true; }
	bool end_object() override { return true; }
	bool start_array(std::size_t) override { return true; }
	bool end_array() override { return true; }
	bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override
	{
		message = ex.what();
		return false;
	}
};

// nlohmann's own report, "[json.exception.parse_error.101] parse error at
// line L, column C: reason", from its position on.
std::string syntaxError(const std::string &text)
{
	ErrorFinder finder;
	json::sax_parse(text, &finder, nlohmann::detail::input_format_t::json, false);
	auto position = finder.message.find(" at line ");
	if (position == std::string::npos)
		return finder.message.empty() ? "not valid JSON" : finder.message;
	return finder.message.substr(position + std::strlen(" at "));
}

void publish(testing::ServerRoom &room, const std::string &identity, const TrackSpec &track)
{
	// By sid: names may be empty or repeated.
	const std::string sid = room.publishTrack(identity, track.kind, track.name, track.source);
	if (sid.empty())
		return;
	if (track.muted)
		room.setTrackMuted(identity, sid, true);
	if (!track.has_generator)
		return;
	if (track.kind == TrackKind::KIND_VIDEO)
		room.startTestPattern(identity, sid, track.width, track.height, track.fps);
	else
		room.startTone(identity, sid, track.frequency, track.channels, track.sample_rate);
}

void join(testing::ServerRoom &room, const ParticipantSpec &participant)
{
	room.addParticipant(participant.identity, participant.name);
	for (const auto &track : participant.tracks)
		publish(room, participant.identity, track);
}

void apply(testing::ServerRoom &room, const EventSpec &event)
{
	const std::string &type = event.type;
	if (type == "join")
		join(room, event.participant);
	else if (type == "leave")
		room.removeParticipant(event.identity);
	else if (type == "rename")
		room.renameParticipant(event.identity, event.text);
	else if (type == "publish")
		publish(room, event.identity, event.track);
	else if (type == "unpublish")
		room.unpublishTrack(event.identity, event.track_name);
	else if (type == "mute" || type == "unmute")
		room.setTrackMuted(event.identity, event.track_name, type == "mute");
	else if (type == "fail_subscription")
		room.failSubscription(event.identity, event.track_name, event.text);
	else if (type == "metadata")
		room.setMetadata(event.text);
	else if (type == "end_room")
		room.endRoom(event.reason);
	else if (type == "reconnecting")
		room.raiseReconnecting();
	else if (type == "reconnected")
		room.raiseReconnected();
}

} // namespace

} // namespace livekit::detail

namespace livekit::testing {

bool loadScenario(const std::string &json_text, std::string *error)
{
	using namespace livekit::detail;
	auto fault = [&](const std::string &message) {
		logf(LogError, "scenario not loaded: %s", message.c_str());
		if (error)
			*error = message;
		return false;
	};
	json document = json::parse(json_text, nullptr, false);
	if (document.is_discarded())
		return fault(syntaxError(json_text));

	Reader reader;
	std::vector<RoomSpec> rooms;
	const json *list = reader.object(document, "scenario") ? reader.list(document, "rooms", "scenario") : nullptr;
	for (std::size_t i = 0; list && i < list->size(); ++i) {
		RoomSpec room;
		if (!reader.room((*list)[i], "rooms[" + std::to_string(i) + "]", room))
			break;
		rooms.push_back(std::move(room));
	}
	if (!reader.error.empty())
		return fault(reader.error);

	auto start = Scheduler::Clock::now();
	for (const auto &planned : rooms) {
		auto room = registerRoom(planned.config);
		for (const auto &participant : planned.participants)
			join(*room, participant);
		for (const auto &event : planned.events) {
			std::string url = planned.config.url;
			scheduler().schedule(start + std::chrono::milliseconds(event.at_ms), [url, event] {
				if (auto target = findRoom(url))
					apply(*target, event);
			});
		}
		logf(LogInfo, "scenario room '%s' at %s: %zu participants, %zu events", planned.config.name.c_str(),
		     planned.config.url.c_str(), planned.participants.size(), planned.events.size());
	}
	if (error)
		error->clear();
	return true;
}

bool loadScenarioFile(const std::string &path, std::string *error)
{
	std::ifstream file(path, std::ios::binary);
	if (!file) {
		std::string message = "cannot read " + path;
		detail::logf(detail::LogError, "scenario not loaded: %s", message.c_str());
		if (error)
			*error = message;
		return false;
	}
	std::ostringstream text;
	text << file.rdbuf();
	return loadScenario(text.str(), error);
}

} // namespace livekit::testing
