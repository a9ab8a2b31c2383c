#include "dev-service.h"
#include "access-token.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>

namespace nerla_dev {

const char kUnknownMeetingError[] = "There is no meeting with this code.";

namespace {

using json = nlohmann::ordered_json;

const char kMonitorPath[] = "/api/conferencing/monitor";
const size_t kHugeBodyBytes = 50u * 1024u * 1024u;
const size_t kChunkBytes = 1000u * 1000u;
// Ends even a client that reads for ever: 1 GB, or two minutes of bytes.
const size_t kMostChunks = 1000;
const size_t kMostTrickleBytes = 600;

struct BehaviourName {
	const char *name;
	Behaviour behaviour;
};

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

const char *NameOf(Behaviour behaviour)
{
	for (const auto &entry : kBehaviours)
		if (entry.behaviour == behaviour)
			return entry.name;
	return "?";
}

// How a member of each type is told apart, and how the file's author is
// told what it must be.
template<typename T>
struct MemberType;
template<>
struct MemberType<std::string> {
	static bool Is(const json &value) { return value.is_string(); }
	static constexpr const char *kMustBe = "a string";
};
template<>
struct MemberType<int> {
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
	if (meeting.status < 100 || meeting.status > 999) {
		error = "\"status\" must lie between 100 and 999";
		return false;
	}
	if (meeting.mint_token && meeting.livekit_room.empty() && meeting.room_name.empty()) {
		error = "a meeting that mints tokens needs \"livekitRoom\" or \"room\"";
		return false;
	}
	return true;
}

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
	if (meeting.has_room)
		data["room"] = json{{"name", meeting.room_name}};
	if (meeting.has_sources)
		data["sources"] = json::parse(meeting.sources_json, nullptr, false);
	json answer;
	answer["success"] = true;
	answer["data"] = std::move(data);
	return answer;
}

std::string Member(const json &object, const char *key)
{
	auto it = object.find(key);
	return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool ParseMeetings(const std::string &text, std::vector<Meeting> &meetings, std::string &error)
{
	LiveKitKeys keys;
	return ParseMeetings(text, meetings, keys, error);
}

bool ParseMeetings(const std::string &text, std::vector<Meeting> &meetings, LiveKitKeys &keys, std::string &error)
{
	json root = json::parse(text, nullptr, false);
	if (root.is_discarded()) {
		error = "the meetings file is not JSON";
		return false;
	}
	if (!root.is_object() || !root.contains("meetings") || !root["meetings"].is_array()) {
		error = "the meetings file needs a \"meetings\" array";
		return false;
	}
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
	text << file.rdbuf();
	return ParseMeetings(text.str(), meetings, keys, error);
}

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

DevService::DevService(std::vector<Meeting> meetings, ServiceOptions options)
	: meetings_(std::move(meetings)), options_(std::move(options))
{
}

DevService::~DevService()
{
	Stop();
}

int DevService::Start(int port)
{
	std::string error;
	if (server_ || !CheckMinting(meetings_, options_, error))
		return -1;
	if (!options_.cert_path.empty() && !options_.key_path.empty())
		server_ = std::make_unique<httplib::SSLServer>(options_.cert_path.c_str(), options_.key_path.c_str());
	else
		server_ = std::make_unique<httplib::Server>();
	if (!server_->is_valid()) {
		server_.reset();
		return -1;
	}
	// One request per connection, so that stopping never waits for an
	// idle keep-alive connection.
	server_->set_keep_alive_max_count(1);
	server_->Post(".*", [this](const httplib::Request &req, httplib::Response &res) { Handle(req, res); });

	int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : port;
	if (port != 0 && !server_->bind_to_port("127.0.0.1", port))
		bound = -1;
	if (bound <= 0) {
		server_.reset();
		return -1;
	}
	port_ = bound;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = false;
	}
	listen_returned_ = false;
	thread_ = std::thread([this] {
		server_->listen_after_bind();
		listen_returned_ = true;
	});
	// stop() does nothing before the server runs, so a Stop right after
	// Start would leave the thread listening for ever.
	while (!server_->is_running() && !listen_returned_)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (listen_returned_) {
		thread_.join();
		server_.reset();
		port_ = -1;
		return -1;
	}
	return port_;
}

void DevService::Stop()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = true;
	}
	stop_cv_.notify_all();
	if (server_)
		server_->stop();
	if (thread_.joinable())
		thread_.join();
	server_.reset();
}

std::vector<ReceivedRequest> DevService::Requests() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return requests_;
}

void DevService::Log(const std::string &line) const
{
	if (options_.log)
		options_.log(line);
}

bool DevService::IsStopping() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return stopping_;
}

bool DevService::WaitOrStop(int ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (ms < 0)
		stop_cv_.wait(lock, [this] { return stopping_; });
	else
		stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
	return stopping_;
}

void DevService::Handle(const httplib::Request &req, httplib::Response &res)
{
	ReceivedRequest request{req.method, req.path, req.get_header_value("Content-Type"), req.body};
	{
		std::lock_guard<std::mutex> lock(mutex_);
		requests_.push_back(request);
	}
	std::string what;
	Answer(request, res, what);
	// The meeting code, password and tokens stay out of the log.
	Log(request.method + " " + request.path + " -> " + std::to_string(res.status) + " " + what);
}

void DevService::Answer(const ReceivedRequest &request, httplib::Response &res, std::string &what)
{
	const std::string json_type = "application/json";
	if (request.path != kMonitorPath) {
		what = "unknown path";
		res.status = 404;
		res.set_content(Dump(Failure("There is no such page.", "")), json_type);
		return;
	}

	json body = json::parse(request.body, nullptr, false);
	if (body.is_discarded() || !body.is_object() || Member(body, "accessToken").empty()) {
		what = "bad request";
		res.status = 400;
		res.set_content(Dump(Failure("The request is not a watch-access request.", "bad_request")), json_type);
		return;
	}
	const std::string code = Member(body, "accessToken");
	const Meeting *meeting = nullptr;
	for (const auto &candidate : meetings_)
		if (candidate.code == code)
			meeting = &candidate;
	if (!meeting) {
		what = "unknown meeting";
		res.status = 404;
		json answer;
		answer["error"] = kUnknownMeetingError;
		res.set_content(Dump(answer), json_type);
		return;
	}
	what = NameOf(meeting->behaviour);

	// Every answer with a success body carries a usable grant, also those a
	// client must refuse; a grant is made only once such an answer is due.
	json success;
	auto grant = [&]() {
		std::string token, ws_url;
		if (!Grant(*meeting, Member(body, "participantName"), token, ws_url, what)) {
			res.status = 500;
			res.set_content(Dump(Failure("The service could not sign a token.", "")), json_type);
			return false;
		}
		success = SuccessAnswer(*meeting, token, ws_url);
		return true;
	};

	switch (meeting->behaviour) {
	case Behaviour::Redirect:
		if (!grant())
			return;
		res.status = 302;
		res.set_header("Location", "/api/conferencing/moved");
		res.set_content(Dump(success), json_type);
		return;
	case Behaviour::RedirectLoop:
		res.status = 302;
		res.set_header("Location", kMonitorPath);
		res.set_content("", "text/plain");
		return;
	case Behaviour::HtmlError:
		res.status = 500;
		res.set_content("<!DOCTYPE html><html><body><h1>500 Internal Server Error</h1></body></html>",
				"text/html");
		return;
	case Behaviour::NeverAnswer:
		WaitOrStop(-1);
		res.status = 503;
		res.set_content("", "text/plain");
		return;
	case Behaviour::CloseMidBody: {
		if (!grant())
			return;
		auto full = std::make_shared<std::string>(Dump(success));
		res.status = 200;
		// Announces the whole answer, sends half of it, then gives up: the
		// server closes the connection.
		res.set_content_provider(full->size(), json_type,
					 [full](size_t offset, size_t, httplib::DataSink &sink) {
						 if (offset > 0)
							 return false;
						 sink.write(full->data(), full->size() / 2);
						 return true;
					 });
		return;
	}
	case Behaviour::HugeBody: {
		if (!grant())
			return;
		json answer = success;
		answer["padding"] = std::string(kHugeBodyBytes, 'x');
		res.status = 200;
		res.set_content(Dump(answer), json_type);
		return;
	}
	case Behaviour::InvalidUtf8: {
		if (!grant())
			return;
		std::string text = Dump(success);
		// Puts a lone continuation byte into the token's text.
		size_t at = text.find("\"token\":\"");
		if (at != std::string::npos)
			text.insert(at + 9, "\x80");
		res.status = 200;
		res.set_content(text, json_type);
		return;
	}
	case Behaviour::EndlessBody: {
		res.status = 200;
		auto chunk = std::make_shared<std::string>("{\"success\":true,\"padding\":\"");
		chunk->resize(kChunkBytes, 'x');
		res.set_chunked_content_provider(json_type, [this, chunk](size_t offset, httplib::DataSink &sink) {
			// The first chunk opens a string that never closes.
			const std::string &piece = offset == 0 ? *chunk : std::string(kChunkBytes, 'x');
			if (offset >= kMostChunks * kChunkBytes || IsStopping() ||
			    !sink.write(piece.data(), piece.size()))
				return false;
			return true;
		});
		return;
	}
	case Behaviour::Trickle:
		res.status = 200;
		res.set_chunked_content_provider(json_type, [this](size_t offset, httplib::DataSink &sink) {
			if (offset >= kMostTrickleBytes || WaitOrStop(200) || !sink.write(" ", 1))
				return false;
			return true;
		});
		return;
	case Behaviour::Fixed:
		res.status = meeting->status;
		res.set_content(meeting->body, meeting->content_type);
		return;
	case Behaviour::Slow:
		if (WaitOrStop(meeting->delay_ms)) {
			res.status = 503;
			return;
		}
		break;
	case Behaviour::Normal:
		break;
	}

	const std::string invite = Member(body, "inviteToken");
	const std::string password = Member(body, "password");
	bool invited = !meeting->invite_token.empty() && invite == meeting->invite_token;
	// An invite matters only to a meeting that hands out invite links.
	if (!meeting->invite_token.empty() && !invite.empty() && !invited) {
		what += ", invite not valid";
		res.status = 403;
		res.set_content(Dump(Failure("This invite link is not valid.", "invite_invalid")), json_type);
		return;
	}
	if (!invited && !meeting->password.empty() && password != meeting->password) {
		what += ", wrong password";
		res.status = 403;
		res.set_content(Dump(Failure("The password is wrong.", "wrong_password")), json_type);
		return;
	}
	if (Member(body, "participantName").empty()) {
		what += ", no name";
		res.status = 400;
		res.set_content(Dump(Failure("A participant name is needed.", "name_required")), json_type);
		return;
	}
	what += ", admitted";
	if (!grant())
		return;
	res.status = 200;
	res.set_content(Dump(success), json_type);
}

bool DevService::Grant(const Meeting &meeting, const std::string &participant_name, std::string &token,
		       std::string &ws_url, std::string &what) const
{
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
	claims.room = meeting.livekit_room.empty() ? meeting.room_name : meeting.livekit_room;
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
