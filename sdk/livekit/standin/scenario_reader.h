// A scenario file's records, and the reader that checks the file's shape
// as it fills them.
#pragma once

#include "internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

// Its own namespace, so that its short names stay out of the rest of the
// stand-in.
namespace livekit::detail::scenario {

using nlohmann::json;

// What one track entry asks for. A video generator fills width, height and fps, an audio one
// frequency, channels and sample_rate; without a generator they keep the defaults given here.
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

// One flat record serves all event types, and `type` decides which of the other fields were
// filled. A join keeps its identity inside `participant`; the other events that name a participant
// put it in `identity`.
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
	// Empty until a fault is found. It is not cleared between reads, so a Reader that has failed
	// keeps its first message.
	std::string error;

	// Returns false so that a check can record its fault and give up in one expression, as in
	// `return ok || fail(...)`. A later fault does not overwrite the first, which is the one
	// nearest the cause.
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

	// Leaves `out` untouched when an optional key is absent, so the caller's default survives. A
	// missing key is reported against the object that lacks it, a wrong type against the key
	// itself: `room.events[3]: "type" is missing`, but `room.events[3].type: expected a string`.
	bool text(const json &obj, const char *key, const std::string &path, std::string &out, bool required)
	{
		auto it = obj.find(key);
		// A key that is present with the value null does not count as absent; it fails the type
		// check below.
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

	// Both bounds are inclusive. `out` is written after the range check, so a rejected value does
	// not reach the caller, and an absent optional key keeps what `out` held before.
	bool integer(const json &obj, const char *key, const std::string &path, long long &out, long long min,
		     long long max, bool required)
	{
		auto it = obj.find(key);
		if (it == obj.end())
			return !required || fail(path, std::string("\"") + key + "\" is missing");
		// The JSON type decides, not the value: 30 passes and 30.0 is refused, because it was
		// parsed as a floating-point number.
		if (!it->is_number_integer())
			return fail(path + "." + key, "expected a whole number");
		long long value = it->get<long long>();
		if (value < min || value > max)
			return fail(path + "." + key,
				    "out of range " + std::to_string(min) + " to " + std::to_string(max));
		out = value;
		return true;
	}

	// Takes whole numbers as well as fractions, so 440 and 440.5 both pass; zero and negative
	// values are faults.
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
		// Static because its address is returned to the caller.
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
		// `Entry` is deduced from both the vector and the member function, so a list cannot be
		// paired with a reader for another type.
		const json *entries = list(obj, key, path);
		if (!entries)
			return false;
		for (std::size_t i = 0; i < entries->size(); ++i) {
			Entry entry;
			// The index goes into the path, so nested lists give places such as
			// `room.participants[0].tracks[1].kind`.
			if (!(this->*read)((*entries)[i], path + "." + key + "[" + std::to_string(i) + "]", entry))
				return false;
			// Entries read before a fault stay in `out`, so a false result means the whole record
			// must be thrown away.
			out.push_back(std::move(entry));
		}
		return true;
	}

	// Fits a plain string to the signature items() needs, for lists whose entries are strings
	// rather than objects.
	bool token(const json &value, const std::string &path, std::string &out)
	{
		if (!value.is_string())
			return fail(path, "expected a string");
		out = value.get<std::string>();
		return true;
	}

	// Serves both the tracks of a participant and the track of a publish event. Keys it does not
	// look for pass without a fault, so a misspelt optional key acts like an absent one.
	bool track(const json &value, const std::string &path, TrackSpec &out)
	{
		if (!object(value, path))
			return false;
		std::string kind, source;
		if (!text(value, "kind", path, kind, true) || !text(value, "name", path, out.name, false) ||
		    !text(value, "source", path, source, false) || !flag(value, "muted", path, out.muted))
			return false;
		// The empty entry covers a track without a source, since text() then leaves the string
		// empty; it maps to SOURCE_UNKNOWN instead of failing.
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
		// The kind has to be settled before the generator is read, because it decides which
		// settings the generator must have.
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
		// Set before the settings are checked. That does no harm, since a fault in them fails the
		// whole track.
		out.has_generator = true;
		long long a = 0, b = 0, c = 0;
		if (out.kind == TrackKind::KIND_VIDEO) {
			if (!integer(*it, "width", gpath, a, 2, 7680, true) ||
			    !integer(*it, "height", gpath, b, 2, 4320, true) ||
			    !integer(*it, "fps", gpath, c, 1, 240, true))
				return false;
			// The casts cannot lose anything: integer() has already held the values to at most
			// 7680, 4320 and 240.
			out.width = static_cast<int>(a);
			out.height = static_cast<int>(b);
			out.fps = static_cast<int>(c);
			return true;
		}
		// These start at the same defaults as TrackSpec, so a generator that gives just a
		// frequency yields one channel at 48000 Hz.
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
		// The && chain stops at the first fault, and identity is the one key that must be there.
		// An absent track list gives a participant without tracks.
		return object(value, path) && text(value, "identity", path, out.identity, true) &&
		       text(value, "name", path, out.name, false) &&
		       items(value, "tracks", path, out.tracks, &Reader::track);
	}

	// Reads the common keys first, then those that the type calls for. Events keep the order of
	// the file, and their times are not compared with one another.
	bool event(const json &value, const std::string &path, EventSpec &out)
	{
		// The upper bound is 365 days in milliseconds, 31536000000, which is why at_ms is a long
		// long: a 32-bit int could not hold it.
		if (!object(value, path) || !integer(value, "at_ms", path, out.at_ms, 0, 86400000LL * 365, true) ||
		    !text(value, "type", path, out.type, true))
			return false;
		const std::string &type = out.type;
		// A join carries the participant's keys beside its own at_ms and type, so the same object
		// is handed on with the same path.
		if (type == "join")
			return participant(value, path, out.participant);
		if (type == "leave")
			return text(value, "identity", path, out.identity, true);
		if (type == "rename")
			return text(value, "identity", path, out.identity, true) &&
			       text(value, "name", path, out.text, true);
		// Here `track` is an object describing a new track, while unpublish, mute, unmute and
		// fail_subscription take a string under the same key.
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
			// The default goes in first; text() replaces it if the event has an error of its own.
			out.text = "subscription failed";
			return text(value, "identity", path, out.identity, true) &&
			       text(value, "track", path, out.track_name, true) &&
			       text(value, "error", path, out.text, false);
		}
		if (type == "metadata")
			return text(value, "metadata", path, out.text, true);
		if (type == "end_room") {
			long long reason = static_cast<long long>(DisconnectReason::RoomDeleted);
			// The range is checked before the cast, so the enum receives nothing outside 0 to 7.
			// An absent reason means RoomDeleted.
			if (!integer(value, "reason", path, reason, 0, 7, false))
				return false;
			out.reason = static_cast<DisconnectReason>(reason);
			return true;
		}
		if (type == "reconnecting" || type == "reconnected")
			return true;
		return fail(path + ".type", "unknown event type \"" + type + "\"");
	}

	// Everything in `config` that the file leaves out keeps the value RoomConfig came with, except
	// the two delays, which become zero.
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
		// The delays are read into plain integers first because integer() cannot fill a chrono
		// duration; at most 600000 ms, ten minutes, gets here.
		config.join_delay = std::chrono::milliseconds(delay);
		config.leave_delay = std::chrono::milliseconds(leave_delay);
		return items(value, "tokens", path, config.tokens, &Reader::token) &&
		       items(value, "participants", path, out.participants, &Reader::participant) &&
		       items(value, "events", path, out.events, &Reader::event);
	}
};

} // namespace livekit::detail::scenario
