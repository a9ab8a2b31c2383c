#include "nerla-api.h"

#include <obs-module.h>

#include <curl/curl.h>

#include <cstring>
#include <memory>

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

size_t WriteBody(char *data, size_t size, size_t count, void *buffer)
{
	static_cast<std::string *>(buffer)->append(data, size * count);
	return size * count;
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

	size_t at = authority.find('@');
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

std::string NerlaEvaluateAnswer(long long status, const std::string &body, NerlaWatchAccess &out)
{
	const std::string failed = Text("Nerla.Playout.Failed");

	if (status >= 300 && status <= 399)
		return Text("Nerla.Playout.Redirect");

	DataPtr answer(obs_data_create_from_json(body.c_str()));
	if (!answer)
		return failed;

	if (status > 399 || !obs_data_get_bool(answer.get(), "success")) {
		std::string error = StringMember(answer.get(), "error");
		std::string code = StringMember(answer.get(), "code");
		return SaidPlainly(code, error.empty() ? failed : error);
	}

	DataPtr data(obs_data_get_obj(answer.get(), "data"));
	if (!data)
		return failed;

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
	return failed;
}

std::string NerlaFetchWatchAccess(const std::string &link, const std::string &password, const std::string &name,
				  NerlaWatchAccess &out, const std::atomic<bool> *cancel)
{
	(void)cancel; // not yet wired into the transfer
	NerlaMeetingLink parsed;
	std::string fault = NerlaParseMeetingLink(link, name, parsed);
	if (!fault.empty())
		return fault;

	const std::string json = NerlaRequestBody(parsed, password);

	CurlPtr curl(curl_easy_init());
	if (!curl)
		return Text("Nerla.Playout.Failed");

	const std::string url = parsed.base_address + kMonitorPath;
	SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
	std::string response;

	// Nothing else is set on purpose: redirects stay unfollowed and TLS
	// verification stays at libcurl's default (on).
	curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
	curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, json.c_str());
	curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &WriteBody);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);

	CURLcode result = curl_easy_perform(curl.get());
	long status = 0;
	curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);

	headers.reset();
	curl.reset();

	if (result != CURLE_OK)
		return Text("Nerla.Playout.Failed") + " " + curl_easy_strerror(result);

	return NerlaEvaluateAnswer(status, response, out);
}
