#include "nerla-api.h"
#include "nerla-text.h"

#include <obs-module.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

#ifndef NERLA_PRODUCTION_HOST
#error "NERLA_PRODUCTION_HOST must be set by the build"
#endif
#ifndef NERLA_DEVELOPMENT_HOST
#error "NERLA_DEVELOPMENT_HOST must be set by the build"
#endif

namespace {

struct CurlDeleter {
	void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct MultiDeleter {
	void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
	void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct DataDeleter {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};
struct ArrayDeleter {
	void operator()(obs_data_array_t *array) const { obs_data_array_release(array); }
};

using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using DataPtr = std::unique_ptr<obs_data_t, DataDeleter>;
using ArrayPtr = std::unique_ptr<obs_data_array_t, ArrayDeleter>;

const char kMonitorPath[] = "/api/conferencing/monitor";

bool IsWhitespace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

int HexValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

std::string Text(const char *key)
{
	const char *text = obs_module_text(key);
	return text ? text : key;
}

// "%XX" becomes one byte, "+" a space; a "%" without two hex digits stays.
std::string DecodedInvite(const std::string &value)
{
	std::string out;
	out.reserve(value.size());
	for (size_t i = 0; i < value.size(); ++i) {
		char c = value[i];
		if (c == '%' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 && HexValue(value[i + 2]) >= 0) {
			out.push_back(static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2])));
			i += 2;
		} else if (c == '+') {
			out.push_back(' ');
		} else {
			out.push_back(c);
		}
	}
	return out;
}

std::string InviteFromQuery(const std::string &query)
{
	static const char kInvite[] = "invite=";
	const size_t invite_len = sizeof(kInvite) - 1;
	size_t start = 0;
	while (start <= query.size()) {
		size_t end = query.find('&', start);
		if (end == std::string::npos)
			end = query.size();
		std::string piece = query.substr(start, end - start);
		if (piece.size() >= invite_len && piece.compare(0, invite_len, kInvite) == 0)
			return DecodedInvite(piece.substr(invite_len));
		start = end + 1;
	}
	return std::string();
}

// The string member as text; absent, null or another type read as empty.
std::string StringMember(obs_data_t *data, const char *name)
{
	const char *value = obs_data_get_string(data, name);
	return value ? value : "";
}

// The text of the answer's refusal when the service gave none of its own;
// an error status is named, so that a proxy's or server's page is told from
// the service's own word.
std::string Refused(long long status)
{
	std::string text = Text("Nerla.Playout.Refused");
	if (status > 399)
		text += " (HTTP " + std::to_string(status) + ")";
	return text;
}

// Walks the answer without building it, refusing what libobs's parser
// (jansson) would refuse after nlohmann-json has taken it.
class CleanJson : public nlohmann::json_sax<nlohmann::json> {
public:
	bool null() override { return true; }
	bool boolean(bool) override { return true; }
	bool number_integer(number_integer_t) override { return true; }
	bool number_unsigned(number_unsigned_t value) override
	{
		return value <= static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max());
	}
	// An integer too large for 64 bits arrives here as a float.
	bool number_float(number_float_t, const string_t &text) override
	{
		return text.find_first_of(".eE") != string_t::npos;
	}
	bool string(string_t &value) override { return value.find('\0') == string_t::npos; }
	bool binary(binary_t &) override { return false; }
	bool start_object(std::size_t) override { return ++depth_ <= kMaxDepth; }
	bool key(string_t &value) override { return string(value); }
	bool end_object() override { return --depth_ >= 0; }
	bool start_array(std::size_t) override { return ++depth_ <= kMaxDepth; }
	bool end_array() override { return --depth_ >= 0; }
	bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
	{
		return false;
	}

private:
	static constexpr int kMaxDepth = 64;
	int depth_ = 0;
};

int Progress(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
	return static_cast<const std::atomic<bool> *>(cancel)->load() ? 1 : 0;
}

// A service or a proxy in front of it may echo the request in its error
// text, which is shown on stream and logged. Short secrets are left: taking
// every "1" out of a sentence would only garble it.
std::string Redacted(std::string text, const std::string &secret)
{
	if (secret.size() < 4)
		return text;
	for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
		text.replace(at, secret.size(), "***");
	return text;
}

bool Sendable(const std::string &member)
{
	return member.find('\0') == std::string::npos && NerlaIsUtf8(member);
}

} // namespace

std::string Trimmed(const std::string &text)
{
	size_t begin = 0;
	size_t end = text.size();
	while (begin < end && IsWhitespace(text[begin]))
		++begin;
	while (end > begin && IsWhitespace(text[end - 1]))
		--end;
	return text.substr(begin, end - begin);
}

size_t WriteBody(char *data, size_t size, size_t count, void *buffer) noexcept
{
	auto *body = static_cast<std::string *>(buffer);
	const size_t bytes = size * count;
	if (bytes > kNerlaMaxAnswerBytes - std::min(body->size(), kNerlaMaxAnswerBytes))
		return 0;
	try {
		body->append(data, bytes);
	} catch (const std::bad_alloc &) {
		return 0;
	}
	return bytes;
}

bool NerlaIsCleanJson(const std::string &text)
{
	CleanJson check;
	try {
		return nlohmann::json::sax_parse(text, &check);
	} catch (const std::exception &) {
		return false;
	}
}

std::string SaidPlainly(const std::string &code, const std::string &fallback)
{
	if (code.empty())
		return fallback;
	std::string key = "Nerla.Playout.Error." + code;
	const char *text = obs_module_text(key.c_str());
	if (!text || key == text)
		return fallback;
	return text;
}

std::string NerlaParseMeetingLink(const std::string &link, const std::string &name, NerlaMeetingLink &out)
{
	const std::string not_a_link = Text("Nerla.Playout.NotALink");

	std::string t = Trimmed(link);
	if (t.size() < 3)
		return not_a_link;

	size_t separator = t.find("://");
	if (separator == std::string::npos)
		return not_a_link;

	std::string scheme = t.substr(0, separator);
	if (scheme != "http" && scheme != "https")
		return not_a_link;

	size_t authority_start = separator + 3;
	size_t authority_end = t.find_first_of("/?#", authority_start);
	if (authority_end == std::string::npos)
		authority_end = t.size();
	std::string authority = t.substr(authority_start, authority_end - authority_start);

	// A password may hold "@" itself: user information ends at the last one.
	size_t at = authority.rfind('@');
	if (at != std::string::npos)
		authority.erase(0, at + 1);

	std::string host = authority;
	std::string port;
	size_t colon = authority.find(':');
	if (colon != std::string::npos) {
		host = authority.substr(0, colon);
		port = authority.substr(colon + 1);
	}

	for (char &c : host)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');

	if (host.empty())
		return not_a_link;

	std::string base_address;
	if (host == "localhost" || host == "127.0.0.1") {
		for (char c : port)
			if (!IsDigit(c))
				return not_a_link;
		base_address = "http://" + host;
		if (!port.empty())
			base_address += ":" + port;
	} else if (host == NERLA_PRODUCTION_HOST || host == NERLA_DEVELOPMENT_HOST) {
		// Service hosts are only ever asked over https on the default port.
		base_address = "https://" + host;
	} else {
		return host + " " + Text("Nerla.Playout.NotANerlaServer");
	}

	// The marker is searched in the whole link, query and fragment included.
	std::string meeting_code;
	std::string invite_token;
	size_t marker = t.find("/meet/");
	if (marker != std::string::npos) {
		std::string rest = t.substr(marker + 6);
		size_t question = rest.find('?');
		if (question == std::string::npos) {
			meeting_code = rest;
		} else {
			meeting_code = rest.substr(0, question);
			invite_token = InviteFromQuery(rest.substr(question + 1));
		}
	}
	if (meeting_code.empty())
		return Text("Nerla.Playout.NoMeetingCode");

	std::string participant_name = Trimmed(name);
	if (participant_name.empty())
		return Text("Nerla.Playout.NameRequired");
	if (NerlaCharacterCount(participant_name) > kNerlaMaxNameCharacters)
		return Text("Nerla.Playout.NameTooLong");

	out.base_address = std::move(base_address);
	out.meeting_code = std::move(meeting_code);
	out.invite_token = std::move(invite_token);
	out.participant_name = std::move(participant_name);
	return std::string();
}

std::string NerlaRequestBody(const NerlaMeetingLink &link, const std::string &password)
{
	DataPtr body(obs_data_create());
	obs_data_set_string(body.get(), "accessToken", link.meeting_code.c_str());
	obs_data_set_string(body.get(), "participantName", link.participant_name.c_str());
	if (!password.empty())
		obs_data_set_string(body.get(), "password", password.c_str());
	if (!link.invite_token.empty())
		obs_data_set_string(body.get(), "inviteToken", link.invite_token.c_str());
	const char *json = obs_data_get_json(body.get());
	return json ? json : "";
}

std::string NerlaRequestSendable(const NerlaMeetingLink &link, const std::string &password)
{
	if (Sendable(link.meeting_code) && Sendable(link.participant_name) && Sendable(link.invite_token) &&
	    Sendable(password))
		return std::string();
	return Text("Nerla.Playout.NotSendable");
}

namespace {

// secrets: what the request carried, to be kept out of the service's words.
std::string EvaluateAnswer(long long status, const std::string &body, NerlaWatchAccess &out,
			   std::initializer_list<const std::string *> secrets)
{
	// An answer that arrived but cannot be used: the network is fine.
	const std::string unreadable = Text("Nerla.Playout.BadAnswer");

	if (status >= 300 && status <= 399)
		return Text("Nerla.Playout.Redirect");

	// Checked first: libobs logs the text near a fault, which may be a token.
	const size_t first = body.find_first_not_of(" \t\r\n");
	if (!NerlaIsCleanJson(body) || first == std::string::npos || body[first] != '{')
		return status > 399 ? Refused(status) : unreadable;
	DataPtr answer(obs_data_create_from_json(body.c_str()));
	if (!answer)
		return status > 399 ? Refused(status) : unreadable;

	if (status > 399 || !obs_data_get_bool(answer.get(), "success")) {
		std::string error = StringMember(answer.get(), "error");
		for (const std::string *secret : secrets)
			error = Redacted(std::move(error), *secret);
		std::string code = StringMember(answer.get(), "code");
		return SaidPlainly(code, error.empty() ? Refused(status) : error);
	}

	DataPtr data(obs_data_get_obj(answer.get(), "data"));
	if (!data)
		return unreadable;

	out.token = StringMember(data.get(), "token");
	out.ws_url = StringMember(data.get(), "wsUrl");

	DataPtr room(obs_data_get_obj(data.get(), "room"));
	if (room)
		out.room_name = StringMember(room.get(), "name");

	ArrayPtr sources(obs_data_get_array(data.get(), "sources"));
	if (sources) {
		size_t count = obs_data_array_count(sources.get());
		for (size_t i = 0; i < count; ++i) {
			DataPtr item(obs_data_array_item(sources.get(), i));
			if (!item)
				continue;
			NerlaWatchSource source;
			source.identity = StringMember(item.get(), "identity");
			source.name = StringMember(item.get(), "name");
			source.online = obs_data_get_bool(item.get(), "isOnline");
			if (source.identity.empty())
				continue;
			if (source.name.empty())
				source.name = source.identity;
			out.watch_sources.push_back(std::move(source));
		}
	}

	if (!out.token.empty() && !out.ws_url.empty())
		return std::string();
	return unreadable;
}

} // namespace

std::string NerlaEvaluateAnswer(long long status, const std::string &body, NerlaWatchAccess &out)
{
	return EvaluateAnswer(status, body, out, {});
}

namespace {

// Runs the transfer in a multi handle, so that a cancel is seen within 100 ms
// also while the service is silent: curl_easy_perform calls its progress
// callback only about once a second then.
CURLcode Perform(CURL *curl, const std::atomic<bool> *cancel, bool &cancelled)
{
	MultiPtr multi(curl_multi_init());
	if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
		return CURLE_OUT_OF_MEMORY;
	CURLcode result = CURLE_OK;
	int running = 1;
	// CURLOPT_TIMEOUT ends every transfer within ten seconds, which bounds
	// the loop.
	while (running) {
		if (cancel && cancel->load()) {
			cancelled = true;
			break;
		}
		if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
			result = CURLE_OUT_OF_MEMORY;
			break;
		}
		if (running && curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
			result = CURLE_OUT_OF_MEMORY;
			break;
		}
	}
	int left = 0;
	while (CURLMsg *message = curl_multi_info_read(multi.get(), &left))
		if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
			result = message->data.result;
	curl_multi_remove_handle(multi.get(), curl);
	if (cancel && cancel->load() && result == CURLE_ABORTED_BY_CALLBACK)
		cancelled = true;
	return result;
}

std::string Fetch(const std::string &link, const std::string &password, const std::string &name, NerlaWatchAccess &out,
		  const std::atomic<bool> *cancel)
{
	NerlaMeetingLink parsed;
	std::string fault = NerlaParseMeetingLink(link, name, parsed);
	if (!fault.empty())
		return fault;
	fault = NerlaRequestSendable(parsed, password);
	if (!fault.empty())
		return fault;

	const std::string json = NerlaRequestBody(parsed, password);

	CurlPtr curl(curl_easy_init());
	if (!curl)
		return Text("Nerla.Playout.Failed");

	const std::string url = parsed.base_address + kMonitorPath;
	SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
	std::string response;

	// Redirects stay unfollowed and TLS verification stays at libcurl's
	// default (on). No signals: the module runs among OBS's threads.
	curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
	curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, json.c_str());
	curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &WriteBody);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
	curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
	if (cancel) {
		curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &Progress);
		curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, cancel);
		curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
	}

	bool cancelled = false;
	CURLcode result = Perform(curl.get(), cancel, cancelled);
	long status = 0;
	curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);

	headers.reset();
	curl.reset();

	if (cancelled)
		return Text("Nerla.Playout.Cancelled");
	// Too long an answer, stopped by WriteBody: it arrived, but is no answer.
	if (result == CURLE_WRITE_ERROR)
		return Text("Nerla.Playout.BadAnswer");
	if (result != CURLE_OK)
		return Text("Nerla.Playout.Failed") + " " + curl_easy_strerror(result);

	return EvaluateAnswer(status, response, out, {&password, &parsed.invite_token, &parsed.meeting_code});
}

} // namespace

std::string NerlaFetchWatchAccess(const std::string &link, const std::string &password, const std::string &name,
				  NerlaWatchAccess &out, const std::atomic<bool> *cancel)
{
	try {
		return Fetch(link, password, name, out, cancel);
	} catch (const std::bad_alloc &) {
		// The worker thread must not end in std::terminate.
		out = NerlaWatchAccess();
		return Text("Nerla.Playout.Failed");
	}
}
