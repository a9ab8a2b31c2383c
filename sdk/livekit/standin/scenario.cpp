// Scenario files: rooms, participants, tracks and timed events as JSON.
#include "scenario_reader.h"
#include "server_room.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace livekit::detail {

namespace {

using namespace scenario;

// Keeps the parser's report of where and why it gave up; every other
// callback accepts.
struct ErrorFinder : nlohmann::json_sax<json> {
	// Stays empty unless the parser reports an error, which syntaxError takes as the sign to use
	// its own text.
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
		// Returning false ends the parse, so the first error is the one kept.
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
	// Text after a complete value is not checked here, as the last argument turns strict parsing
	// off. For "{} x" the message stays empty and the result is "not valid JSON".
	if (position == std::string::npos)
		return finder.message.empty() ? "not valid JSON" : finder.message;
	return finder.message.substr(position + std::strlen(" at "));
}

void publish(testing::ServerRoom &room, const std::string &identity, const TrackSpec &track)
{
	// By sid: names may be empty or repeated.
	const std::string sid = room.publishTrack(identity, track.kind, track.name, track.source);
	// Without a sid there is no track to mute or feed.
	if (sid.empty())
		return;
	// Muted before the generator starts, so its first frames already belong to a muted track.
	if (track.muted)
		room.setTrackMuted(identity, sid, true);
	// Such a track is published but gets no media from the scenario.
	if (!track.has_generator)
		return;
	if (track.kind == TrackKind::KIND_VIDEO)
		room.startTestPattern(identity, sid, track.width, track.height, track.fps);
	else
		room.startTone(identity, sid, track.frequency, track.channels, track.sample_rate);
}

void join(testing::ServerRoom &room, const ParticipantSpec &participant)
{
	// The participant comes first, as its tracks are published under its identity.
	room.addParticipant(participant.identity, participant.name);
	for (const auto &track : participant.tracks)
		publish(room, participant.identity, track);
}

// Tracks are addressed by name here, while publish uses the sid it has just been given. The text
// field serves as new name, error or metadata, depending on the type. A type not listed does
// nothing.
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

// Works in two passes: the whole document is read into specs first, and rooms are registered only
// if that succeeded, so a bad scenario leaves the server as it was. The error pointer may be null;
// on failure it gets the same message as the log.
bool loadScenario(const std::string &json_text, std::string *error)
{
	using namespace livekit::detail;
	using namespace livekit::detail::scenario;
	auto fault = [&](const std::string &message) {
		logf(LogError, "scenario not loaded: %s", message.c_str());
		if (error)
			*error = message;
		return false;
	};
	// With exceptions off, bad input gives a discarded value that carries no reason, so
	// syntaxError parses the text again to find one.
	json document = json::parse(json_text, nullptr, false);
	if (document.is_discarded())
		return fault(syntaxError(json_text));

	Reader reader;
	std::vector<RoomSpec> rooms;
	const json *list = reader.object(document, "scenario") ? reader.list(document, "rooms", "scenario") : nullptr;
	for (std::size_t i = 0; list && i < list->size(); ++i) {
		RoomSpec room;
		// Stops at the first bad room; its message is in reader.error, checked after the loop.
		if (!reader.room((*list)[i], "rooms[" + std::to_string(i) + "]", room))
			break;
		rooms.push_back(std::move(room));
	}
	if (!reader.error.empty())
		return fault(reader.error);

	// One starting point for the whole scenario: events at 500 ms in two rooms are due at the same
	// moment, however long registering the first room took.
	auto start = Scheduler::Clock::now();
	for (const auto &planned : rooms) {
		// Takes the place of a room already registered at this url.
		auto room = registerRoom(planned.config);
		for (const auto &participant : planned.participants)
			join(*room, participant);
		for (const auto &event : planned.events) {
			std::string url = planned.config.url;
			// The url and event are copied because the specs are gone when the timer fires. The
			// room is looked up again then, so an event for an unregistered room is dropped, and
			// one for a replaced room goes to its successor.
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
	// An empty file leaves the text empty, which loadScenario refuses as invalid JSON.
	text << file.rdbuf();
	return loadScenario(text.str(), error);
}

} // namespace livekit::testing
