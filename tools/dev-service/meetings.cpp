// The meetings file: what the service answers for each meeting code.
#include "dev-service.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace nerla_dev {

namespace {

using json = nlohmann::ordered_json;

struct BehaviourName {
	const char *name;
	Behaviour behaviour;
};

// Read in both directions: ParseMeeting turns a name into its value and the BehaviourName function
// turns a value into its name. A new Behaviour needs a row here, or the file cannot ask for it and
// its name comes out as "?".
const BehaviourName kBehaviours[] = {
	{"normal", Behaviour::Normal},
	{"redirect", Behaviour::Redirect},
	{"redirect-loop", Behaviour::RedirectLoop},
	{"html-error", Behaviour::HtmlError},
	{"slow", Behaviour::Slow},
	{"never-answer", Behaviour::NeverAnswer},
	{"close-mid-body", Behaviour::CloseMidBody},
	{"huge-body", Behaviour::HugeBody},
	{"invalid-utf8", Behaviour::InvalidUtf8},
	{"endless-body", Behaviour::EndlessBody},
	{"trickle", Behaviour::Trickle},
	{"fixed", Behaviour::Fixed},
};

// How a member of each type is told apart, and how the file's author is
// told what it must be.
template<typename T>
struct MemberType;
// The general template has no body, so calling Optional with a type that lacks a specialisation
// fails to compile.
template<>
struct MemberType<std::string> {
	static bool Is(const json &value) { return value.is_string(); }
	static constexpr const char *kMustBe = "a string";
};
template<>
struct MemberType<int> {
	// A number written with a fraction does not count, even a whole one: 2000 passes, 2000.0 is
	// refused.
	static bool Is(const json &value) { return value.is_number_integer(); }
	static constexpr const char *kMustBe = "an integer";
};
template<>
struct MemberType<bool> {
	static bool Is(const json &value) { return value.is_boolean(); }
	static constexpr const char *kMustBe = "true or false";
};

// Reads an optional member; false when present with another type.
template<typename T>
bool Optional(const json &object, const char *key, T &out, std::string &error)
{
	// A missing member leaves out untouched, so the defaults in Meeting stand: without "delayMs"
	// the delay stays 2000. An explicit null counts as present and fails the type check.
	auto it = object.find(key);
	if (it == object.end())
		return true;
	if (!MemberType<T>::Is(*it)) {
		error = std::string("\"") + key + "\" must be " + MemberType<T>::kMustBe;
		return false;
	}
	out = it->get<T>();
	return true;
}

// Stops at the first problem, and may by then have filled part of meeting, so the caller must drop
// it on false. Members with unknown names are ignored.
bool ParseMeeting(const json &item, Meeting &meeting, std::string &error)
{
	if (!item.is_object()) {
		error = "a meeting must be an object";
		return false;
	}
	std::string behaviour = "normal";
	if (!Optional(item, "code", meeting.code, error) || !Optional(item, "password", meeting.password, error) ||
	    !Optional(item, "inviteToken", meeting.invite_token, error) ||
	    !Optional(item, "token", meeting.token, error) || !Optional(item, "wsUrl", meeting.ws_url, error) ||
	    !Optional(item, "behaviour", behaviour, error) || !Optional(item, "delayMs", meeting.delay_ms, error) ||
	    !Optional(item, "status", meeting.status, error) ||
	    !Optional(item, "contentType", meeting.content_type, error) ||
	    !Optional(item, "body", meeting.body, error) || !Optional(item, "mintToken", meeting.mint_token, error) ||
	    !Optional(item, "livekitRoom", meeting.livekit_room, error))
		return false;
	if (meeting.code.empty()) {
		error = "a meeting needs a non-empty \"code\"";
		return false;
	}
	// Optional returns true for a missing member too, so presence is tested separately. An empty
	// "room" still sets has_room.
	if (item.contains("room")) {
		if (!Optional(item, "room", meeting.room_name, error))
			return false;
		meeting.has_room = true;
	}
	if (item.contains("sources")) {
		if (!item["sources"].is_array()) {
			error = "\"sources\" must be an array";
			return false;
		}
		meeting.has_sources = true;
		// Serialised again from the parsed value: spacing from the file is lost, but members keep
		// their order because json is ordered_json.
		meeting.sources_json = item["sources"].dump();
	}
	bool known = false;
	for (const auto &entry : kBehaviours) {
		if (behaviour == entry.name) {
			meeting.behaviour = entry.behaviour;
			known = true;
		}
	}
	if (!known) {
		error = "unknown behaviour \"" + behaviour + "\"";
		return false;
	}
	// Checked for every meeting, whatever its behaviour; the default of 200 passes.
	if (meeting.status < 100 || meeting.status > 999) {
		error = "\"status\" must lie between 100 and 999";
		return false;
	}
	// Tests for text, not presence: "room": "" without "livekitRoom" is refused, as it names no
	// room for the token.
	if (meeting.mint_token && meeting.livekit_room.empty() && meeting.room_name.empty()) {
		error = "a meeting that mints tokens needs \"livekitRoom\" or \"room\"";
		return false;
	}
	return true;
}

} // namespace

const char *BehaviourName(Behaviour behaviour)
{
	for (const auto &entry : kBehaviours)
		if (entry.behaviour == behaviour)
			return entry.name;
	return "?";
}

bool ParseMeetings(const std::string &text, std::vector<Meeting> &meetings, std::string &error)
{
	LiveKitKeys keys;
	return ParseMeetings(text, meetings, keys, error);
}

bool ParseMeetings(const std::string &text, std::vector<Meeting> &meetings, LiveKitKeys &keys, std::string &error)
{
	// The false turns exceptions off, so malformed text yields a discarded value, tested next.
	json root = json::parse(text, nullptr, false);
	if (root.is_discarded()) {
		error = "the meetings file is not JSON";
		return false;
	}
	if (!root.is_object() || !root.contains("meetings") || !root["meetings"].is_array()) {
		error = "the meetings file needs a \"meetings\" array";
		return false;
	}
	// Keys and meetings are gathered in locals, so a failure at any point leaves the caller's
	// meetings and keys as they were.
	LiveKitKeys file_keys;
	if (root.contains("livekit")) {
		const json &livekit = root["livekit"];
		if (!livekit.is_object()) {
			error = "\"livekit\" must be an object";
			return false;
		}
		if (!Optional(livekit, "apiKey", file_keys.api_key, error) ||
		    !Optional(livekit, "apiSecret", file_keys.api_secret, error))
			return false;
	}
	std::vector<Meeting> parsed;
	for (const auto &item : root["meetings"]) {
		Meeting meeting;
		if (!ParseMeeting(item, meeting, error))
			return false;
		parsed.push_back(std::move(meeting));
	}
	// Both outputs are replaced, not merged. A file without "livekit" therefore clears keys set
	// earlier, which is why main applies the command line and environment after loading.
	meetings = std::move(parsed);
	keys = std::move(file_keys);
	return true;
}

bool LoadMeetings(const std::string &path, std::vector<Meeting> &meetings, std::string &error)
{
	LiveKitKeys keys;
	return LoadMeetings(path, meetings, keys, error);
}

bool LoadMeetings(const std::string &path, std::vector<Meeting> &meetings, LiveKitKeys &keys, std::string &error)
{
	std::ifstream file(path, std::ios::binary);
	if (!file) {
		error = "cannot open " + path;
		return false;
	}
	std::stringstream text;
	// An empty file leaves text empty, which ParseMeetings then reports as not being JSON.
	text << file.rdbuf();
	return ParseMeetings(text.str(), meetings, keys, error);
}

// Keys matter only if some meeting mints; otherwise empty ones pass. The error names the first
// meeting affected. It must run once keys from all sources are in place, and DevService::Start
// repeats it before creating the server.
bool CheckMinting(const std::vector<Meeting> &meetings, const ServiceOptions &options, std::string &error)
{
	for (const auto &meeting : meetings) {
		if (meeting.mint_token && (options.keys.api_key.empty() || options.keys.api_secret.empty())) {
			error = "meeting \"" + meeting.code + "\" mints tokens, but no LiveKit key and secret are set";
			return false;
		}
	}
	return true;
}

} // namespace nerla_dev
