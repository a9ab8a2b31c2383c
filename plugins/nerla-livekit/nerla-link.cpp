// The meeting link and the request made of it.
#include "nerla-api.h"
#include "nerla-text.h"

#include <obs.hpp>

#include <algorithm>

#ifndef NERLA_PRODUCTION_HOST
#error "NERLA_PRODUCTION_HOST must be set by the build"
#endif
#ifndef NERLA_DEVELOPMENT_HOST
#error "NERLA_DEVELOPMENT_HOST must be set by the build"
#endif

namespace {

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

// A development service on this machine, asked over http on any port.
bool IsLoopback(const std::string &host)
{
	return host == "localhost" || host == "127.0.0.1";
}

// Scheme and host of the service to ask, or empty when the host is none
// the module may ask.
std::string BaseAddress(const std::string &host, const std::string &port, const NerlaServiceHosts &hosts)
{
	if (IsLoopback(host)) {
		std::string base = "http://" + host;
		if (!port.empty())
			base += ":" + port;
		return base;
	}
	// Service hosts are only ever asked over https on the default port.
	if (host == hosts.production || host == hosts.development)
		return "https://" + host;
	return std::string();
}

bool Sendable(const std::string &member)
{
	return member.find('\0') == std::string::npos && NerlaIsUtf8(member);
}

// The marker is searched in the whole link, query and fragment included
// (a link may route by its fragment). What follows it ends at the next "#":
// a browser never sends a fragment, so none is part of the code or the
// invite. A "/" after the code only ends the path.
void MeetingFromLink(const std::string &link, std::string &meeting_code, std::string &invite_token)
{
	const size_t marker = link.find("/meet/");
	if (marker == std::string::npos)
		return;
	std::string rest = link.substr(marker + 6);
	rest.erase(std::min(rest.find('#'), rest.size()));
	const size_t question = rest.find('?');
	meeting_code = rest.substr(0, question);
	while (!meeting_code.empty() && meeting_code.back() == '/')
		meeting_code.pop_back();
	if (question != std::string::npos)
		invite_token = InviteFromQuery(rest.substr(question + 1));
}

} // namespace

NerlaServiceHosts NerlaServiceHosts::Built()
{
	return NerlaServiceHosts{NERLA_PRODUCTION_HOST, NERLA_DEVELOPMENT_HOST};
}

std::string NerlaTrimmed(const std::string &text)
{
	size_t begin = 0;
	size_t end = text.size();
	while (begin < end && IsWhitespace(text[begin]))
		++begin;
	while (end > begin && IsWhitespace(text[end - 1]))
		--end;
	return text.substr(begin, end - begin);
}

NerlaFault NerlaParseMeetingLink(const std::string &link, const std::string &name, NerlaMeetingLink &out,
				 const NerlaServiceHosts &hosts)
{
	const std::string t = NerlaTrimmed(link);
	const size_t separator = t.find("://");
	if (t.size() < 3 || separator == std::string::npos)
		return NerlaFault(NerlaFaultKind::NotALink);
	const std::string scheme = t.substr(0, separator);
	if (scheme != "http" && scheme != "https")
		return NerlaFault(NerlaFaultKind::NotALink);

	const size_t authority_start = separator + 3;
	size_t authority_end = t.find_first_of("/?#", authority_start);
	if (authority_end == std::string::npos)
		authority_end = t.size();
	std::string authority = t.substr(authority_start, authority_end - authority_start);

	// A password may hold "@" itself: user information ends at the last one.
	const size_t at = authority.rfind('@');
	if (at != std::string::npos)
		authority.erase(0, at + 1);

	std::string host = authority;
	std::string port;
	const size_t colon = authority.find(':');
	if (colon != std::string::npos) {
		host = authority.substr(0, colon);
		port = authority.substr(colon + 1);
	}
	for (char &c : host)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	if (host.empty())
		return NerlaFault(NerlaFaultKind::NotALink);
	if (IsLoopback(host) && !std::all_of(port.begin(), port.end(), IsDigit))
		return NerlaFault(NerlaFaultKind::NotALink);
	std::string base_address = BaseAddress(host, port, hosts);
	if (base_address.empty())
		return NerlaFault(NerlaFaultKind::NotANerlaServer, host);

	std::string meeting_code;
	std::string invite_token;
	MeetingFromLink(t, meeting_code, invite_token);
	if (meeting_code.empty())
		return NerlaFault(NerlaFaultKind::NoMeetingCode);

	std::string participant_name = NerlaTrimmed(name);
	if (participant_name.empty())
		return NerlaFault(NerlaFaultKind::NameRequired);
	if (NerlaCharacterCount(participant_name) > kNerlaMaxNameCharacters)
		return NerlaFault(NerlaFaultKind::NameTooLong);

	out.base_address = std::move(base_address);
	out.meeting_code = std::move(meeting_code);
	out.invite_token = std::move(invite_token);
	out.participant_name = std::move(participant_name);
	return NerlaFault();
}

std::string NerlaRequestBody(const NerlaMeetingLink &link, const std::string &password)
{
	OBSDataAutoRelease body = obs_data_create();
	obs_data_set_string(body, "accessToken", link.meeting_code.c_str());
	obs_data_set_string(body, "participantName", link.participant_name.c_str());
	if (!password.empty())
		obs_data_set_string(body, "password", password.c_str());
	if (!link.invite_token.empty())
		obs_data_set_string(body, "inviteToken", link.invite_token.c_str());
	const char *json = obs_data_get_json(body);
	return json ? json : "";
}

NerlaFault NerlaRequestSendable(const NerlaMeetingLink &link, const std::string &password)
{
	if (Sendable(link.meeting_code) && Sendable(link.participant_name) && Sendable(link.invite_token) &&
	    Sendable(password))
		return NerlaFault();
	return NerlaFault(NerlaFaultKind::NotSendable);
}
