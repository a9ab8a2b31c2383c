// The service's answer, checked before libobs parses it.
#include "nerla-api.h"

#include <obs.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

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

// The string member as text; absent, null or another type read as empty.
std::string StringMember(obs_data_t *data, const char *name)
{
	const char *value = obs_data_get_string(data, name);
	return value ? value : "";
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

NerlaFault Refused(long long status)
{
	NerlaFault fault(NerlaFaultKind::Refused);
	fault.status = status;
	return fault;
}

// An answer that arrived but cannot be used: the network is fine, unless an
// error status says the service (or a proxy) refused.
NerlaFault Unreadable(long long status)
{
	return status > 399 ? Refused(status) : NerlaFault(NerlaFaultKind::BadAnswer);
}

std::vector<NerlaWatchSource> SourcesOf(obs_data_t *data)
{
	std::vector<NerlaWatchSource> sources;
	OBSDataArrayAutoRelease items = obs_data_get_array(data, "sources");
	const size_t count = items ? obs_data_array_count(items) : 0;
	for (size_t i = 0; i < count; ++i) {
		OBSDataAutoRelease item = obs_data_array_item(items, i);
		if (!item)
			continue;
		NerlaWatchSource source;
		source.identity = StringMember(item, "identity");
		source.name = StringMember(item, "name");
		source.online = obs_data_get_bool(item, "isOnline");
		if (source.identity.empty())
			continue;
		if (source.name.empty())
			source.name = source.identity;
		sources.push_back(std::move(source));
	}
	return sources;
}

} // namespace

bool NerlaIsCleanJson(const std::string &text)
{
	CleanJson check;
	try {
		return nlohmann::json::sax_parse(text, &check);
	} catch (const std::exception &) {
		return false;
	}
}

NerlaFault NerlaEvaluateAnswer(long long status, const std::string &body, NerlaWatchAccess &out,
			       const std::vector<std::string> &secrets)
{
	if (status >= 300 && status <= 399)
		return NerlaFault(NerlaFaultKind::Redirect);

	// Checked first: libobs logs the text near a fault, which may be a token.
	const size_t first = body.find_first_not_of(" \t\r\n");
	if (!NerlaIsCleanJson(body) || first == std::string::npos || body[first] != '{')
		return Unreadable(status);
	OBSDataAutoRelease answer = obs_data_create_from_json(body.c_str());
	if (!answer)
		return Unreadable(status);

	if (status > 399 || !obs_data_get_bool(answer, "success")) {
		NerlaFault refused = Refused(status);
		refused.detail = StringMember(answer, "error");
		// Longest first: a secret that holds a shorter one would otherwise
		// be left in part.
		std::vector<std::string> longest_first = secrets;
		std::stable_sort(longest_first.begin(), longest_first.end(),
				 [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
		for (const std::string &secret : longest_first)
			refused.detail = Redacted(std::move(refused.detail), secret);
		refused.code = StringMember(answer, "code");
		return refused;
	}

	OBSDataAutoRelease data = obs_data_get_obj(answer, "data");
	if (!data)
		return NerlaFault(NerlaFaultKind::BadAnswer);
	out.token = StringMember(data, "token");
	out.ws_url = StringMember(data, "wsUrl");
	OBSDataAutoRelease room = obs_data_get_obj(data, "room");
	if (room)
		out.room_name = StringMember(room, "name");
	out.watch_sources = SourcesOf(data);

	if (out.token.empty() || out.ws_url.empty())
		return NerlaFault(NerlaFaultKind::BadAnswer);
	return NerlaFault();
}
