// The service's answers to a watch-access request, as each meeting behaves,
// and the tokens it grants.
#include "dev-service.h"
#include "access-token.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace nerla_dev {

const char kUnknownMeetingError[] = "There is no meeting with this code.";

namespace {

using json = nlohmann::ordered_json;

const char kMonitorPath[] = "/api/conferencing/monitor";
const char kJsonType[] = "application/json";
const size_t kHugeBodyBytes = 50u * 1024u * 1024u;
const size_t kChunkBytes = 1000u * 1000u;
// Ends even a client that reads for ever: 1 GB, or two minutes of bytes.
const size_t kMostChunks = 1000;
const size_t kMostTrickleBytes = 600;

std::string Dump(const json &value)
{
	// Replaces rather than throws should a file's text not be UTF-8.
	return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json Failure(const std::string &error, const std::string &code)
{
	json answer;
	answer["success"] = false;
	answer["error"] = error;
	if (!code.empty())
		answer["code"] = code;
	return answer;
}

json SuccessAnswer(const Meeting &meeting, const std::string &token, const std::string &ws_url)
{
	json data;
	data["token"] = token;
	data["wsUrl"] = ws_url;
	// Room and sources are left out altogether when the meeting has none, which a client can tell
	// from an empty list.
	if (meeting.has_room)
		data["room"] = json{{"name", meeting.room_name}};
	if (meeting.has_sources)
		data["sources"] = json::parse(meeting.sources_json, nullptr, false);
	json answer;
	answer["success"] = true;
	answer["data"] = std::move(data);
	return answer;
}

// A missing key and a value that is not a string both read as empty, so callers need one test for
// either.
std::string Member(const json &object, const char *key)
{
	auto it = object.find(key);
	return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Announces the whole answer, sends half of it, then gives up: the server
// closes the connection.
void SendHalf(httplib::Response &res, std::string text)
{
	// The provider runs after the handler has returned, so it shares ownership of the text. The
	// first call, at offset 0, writes half; the next arrives with a larger offset and returns
	// false, which ends the transfer short of the announced size.
	auto full = std::make_shared<std::string>(std::move(text));
	res.status = 200;
	res.set_content_provider(full->size(), kJsonType, [full](size_t offset, size_t, httplib::DataSink &sink) {
		if (offset > 0)
			return false;
		sink.write(full->data(), full->size() / 2);
		return true;
	});
}

// Puts a lone continuation byte into the token's text.
void SendBadByte(httplib::Response &res, std::string text)
{
	// The pattern is nine characters long, so at + 9 is the first character of the token's value.
	// The byte goes into the dumped text because Dump would replace it.
	size_t at = text.find("\"token\":\"");
	if (at != std::string::npos)
		text.insert(at + 9, "\x80");
	res.status = 200;
	res.set_content(text, kJsonType);
}

// The first chunk opens a string that never closes.
void SendEndless(httplib::Response &res, std::function<bool()> stopping)
{
	res.status = 200;
	auto chunk = std::make_shared<std::string>("{\"success\":true,\"padding\":\"");
	chunk->resize(kChunkBytes, 'x');
	res.set_chunked_content_provider(kJsonType, [stopping, chunk](size_t offset, httplib::DataSink &sink) {
		const std::string &piece = offset == 0 ? *chunk : std::string(kChunkBytes, 'x');
		if (offset >= kMostChunks * kChunkBytes || stopping() || !sink.write(piece.data(), piece.size()))
			return false;
		return true;
	});
}

} // namespace

// One request's state on its way through Answer, AnswerAsBehaves and AnswerAdmission. It lives on
// Answer's stack and holds references to the meeting, the response and what, so a content
// provider, which runs later, must not capture it. success stays null until Grant has returned
// true.
struct DevService::Reply {
	const json body;
	const Meeting &meeting;
	httplib::Response &res;
	std::string &what;
	json success;

	// Every answer with a success body carries a usable grant, also those a
	// client must refuse; a grant is made only once such an answer is due.
	bool Grant(const DevService &service)
	{
		std::string token, ws_url;
		// On failure the 500 is already set here, so a caller that gets false must not send
		// anything more.
		if (!service.Grant(meeting, Member(body, "participantName"), token, ws_url, what)) {
			Send(500, Failure("The service could not sign a token.", ""));
			return false;
		}
		success = SuccessAnswer(meeting, token, ws_url);
		return true;
	}

	void Send(int status, const json &answer)
	{
		res.status = status;
		res.set_content(Dump(answer), kJsonType);
	}

	// The answer of a behaviour that carries the grant in a faulty form.
	void SendGranted()
	{
		switch (meeting.behaviour) {
		case Behaviour::Redirect:
			res.set_header("Location", "/api/conferencing/moved");
			Send(302, success);
			break;
		case Behaviour::CloseMidBody:
			SendHalf(res, Dump(success));
			break;
		case Behaviour::HugeBody: {
			// A copy is padded; ordered_json keeps insertion order, so the grant comes before the
			// 50 MiB of padding.
			json answer = success;
			answer["padding"] = std::string(kHugeBodyBytes, 'x');
			Send(200, answer);
			break;
		}
		case Behaviour::InvalidUtf8:
			SendBadByte(res, Dump(success));
			break;
		default:
			Send(200, success);
			break;
		}
	}

	void Refuse(int status, const char *why, const char *error, const char *code)
	{
		what += why;
		Send(status, Failure(error, code));
	}
};

void DevService::Answer(const ReceivedRequest &request, httplib::Response &res, std::string &what)
{
	if (request.path != kMonitorPath) {
		what = "unknown path";
		res.status = 404;
		res.set_content(Dump(Failure("There is no such page.", "")), kJsonType);
		return;
	}
	// The false turns a parse error into a discarded value, so bad JSON gets a 400 below instead
	// of raising an exception.
	json body = json::parse(request.body, nullptr, false);
	if (body.is_discarded() || !body.is_object() || Member(body, "accessToken").empty()) {
		what = "bad request";
		res.status = 400;
		res.set_content(Dump(Failure("The request is not a watch-access request.", "bad_request")), kJsonType);
		return;
	}
	const std::string code = Member(body, "accessToken");
	const Meeting *meeting = nullptr;
	// The loop runs to the end, so with a duplicate code the last meeting wins.
	for (const auto &candidate : meetings_)
		if (candidate.code == code)
			meeting = &candidate;
	if (!meeting) {
		what = "unknown meeting";
		json answer;
		answer["error"] = kUnknownMeetingError;
		res.status = 404;
		res.set_content(Dump(answer), kJsonType);
		return;
	}
	what = BehaviourName(meeting->behaviour);
	Reply reply{std::move(body), *meeting, res, what, json()};
	if (!AnswerAsBehaves(reply))
		AnswerAdmission(reply);
}

// Returns true when the response is settled, a failed grant included; false passes the request on
// to AnswerAdmission. Behaviours that return true here thus skip the invite, password and name
// checks.
bool DevService::AnswerAsBehaves(Reply &reply)
{
	httplib::Response &res = reply.res;
	switch (reply.meeting.behaviour) {
	case Behaviour::Redirect:
	case Behaviour::CloseMidBody:
	case Behaviour::HugeBody:
	case Behaviour::InvalidUtf8:
		if (reply.Grant(*this))
			reply.SendGranted();
		return true;
	case Behaviour::RedirectLoop:
		res.status = 302;
		// Points back at the path just requested, so a client that repeats its request there gets
		// the same redirect.
		res.set_header("Location", kMonitorPath);
		res.set_content("", "text/plain");
		return true;
	case Behaviour::HtmlError:
		res.status = 500;
		res.set_content("<!DOCTYPE html><html><body><h1>500 Internal Server Error</h1></body></html>",
				"text/html");
		return true;
	case Behaviour::NeverAnswer:
		WaitOrStop(-1);
		res.status = 503;
		res.set_content("", "text/plain");
		return true;
	case Behaviour::EndlessBody:
		SendEndless(res, [this] { return IsStopping(); });
		return true;
	case Behaviour::Trickle:
		res.status = 200;
		res.set_chunked_content_provider(kJsonType, [this](size_t offset, httplib::DataSink &sink) {
			// The tests run left to right: the byte limit, a 200 ms wait, then one space. 600
			// spaces at 200 ms make 120 s, and blanks alone never form a JSON document.
			return offset < kMostTrickleBytes && !WaitOrStop(200) && sink.write(" ", 1);
		});
		return true;
	case Behaviour::Fixed:
		res.status = reply.meeting.status;
		res.set_content(reply.meeting.body, reply.meeting.content_type);
		return true;
	case Behaviour::Slow:
		// A wait cut short by stopping gets a 503; after the full delay the usual admission checks
		// follow.
		if (WaitOrStop(reply.meeting.delay_ms)) {
			res.status = 503;
			return true;
		}
		return false;
	case Behaviour::Normal:
		return false;
	}
	return false;
}

// Checks run in a fixed order, invite, password, name, and the first failure answers. A valid
// invite replaces the password; a wrong one is refused even beside the right password. With no
// invite sent the password decides, and a meeting without a password asks only for a name.
void DevService::AnswerAdmission(Reply &reply) const
{
	const Meeting &meeting = reply.meeting;
	const std::string invite = Member(reply.body, "inviteToken");
	const std::string password = Member(reply.body, "password");
	bool invited = !meeting.invite_token.empty() && invite == meeting.invite_token;
	// An invite matters only to a meeting that hands out invite links.
	if (!meeting.invite_token.empty() && !invite.empty() && !invited)
		return reply.Refuse(403, ", invite not valid", "This invite link is not valid.", "invite_invalid");
	if (!invited && !meeting.password.empty() && password != meeting.password)
		return reply.Refuse(403, ", wrong password", "The password is wrong.", "wrong_password");
	if (Member(reply.body, "participantName").empty())
		return reply.Refuse(400, ", no name", "A participant name is needed.", "name_required");
	reply.what += ", admitted";
	if (reply.Grant(*this))
		reply.Send(200, reply.success);
}

bool DevService::Grant(const Meeting &meeting, const std::string &participant_name, std::string &token,
		       std::string &ws_url, std::string &what) const
{
	// A configured token goes out exactly as it stands: no new identity is made and
	// participant_name is not used.
	if (!meeting.mint_token) {
		token = meeting.token;
		ws_url = meeting.ws_url;
		return true;
	}
	ws_url = options_.livekit_url.empty() ? meeting.ws_url : options_.livekit_url;
	ViewerClaims claims;
	claims.api_key = options_.keys.api_key;
	claims.identity = NewViewerIdentity();
	claims.name = participant_name;
	// livekit_room wins when set, so the token's room may differ from the room_name that
	// SuccessAnswer reports.
	claims.room = meeting.livekit_room.empty() ? meeting.room_name : meeting.livekit_room;
	// JWT times count seconds from the epoch, hence system_clock. A not_before of 1000 with a
	// lifetime of 3600 expires at 4600.
	claims.not_before =
		std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
			.count();
	claims.expires = claims.not_before + options_.token_ttl_s;
	token = MintViewerToken(claims, options_.keys.api_secret);
	// The identity is no secret; the token and the key's secret are.
	what += token.empty() ? ", signing failed" : ", viewer " + claims.identity;
	return !token.empty();
}

} // namespace nerla_dev
