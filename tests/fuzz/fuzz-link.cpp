// The meeting link and display name checks. Input: the link, a NUL byte, the
// display name (no NUL: the name is empty).
#include "nerla-api.h"
#include "nerla-text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string kProduction = NERLA_PRODUCTION_HOST;
const std::string kDevelopment = NERLA_DEVELOPMENT_HOST;

void Check(bool ok)
{
	if (!ok)
		abort();
}

bool IsWhitespace(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// "http://localhost" or "http://127.0.0.1", optionally ":" and digits, or
// "https://" and one of the service hosts exactly.
bool AllowedBase(const std::string &base)
{
	if (base == "https://" + kProduction || base == "https://" + kDevelopment)
		return true;
	for (const char *host : {"http://localhost", "http://127.0.0.1"}) {
		size_t n = strlen(host);
		if (base.compare(0, n, host) != 0)
			continue;
		if (base.size() == n)
			return true;
		if (base[n] != ':' || base.size() == n + 1)
			return false;
		for (size_t i = n + 1; i < base.size(); ++i)
			if (base[i] < '0' || base[i] > '9')
				return false;
		return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string input(reinterpret_cast<const char *>(data), size);
	size_t nul = input.find('\0');
	std::string link = input.substr(0, nul);
	std::string name = nul == std::string::npos ? "" : input.substr(nul + 1);

	NerlaMeetingLink out;
	const NerlaFault fault = NerlaParseMeetingLink(link, name, out);
	if (fault) {
		// A refusal touches nothing and says one of the known things.
		Check(out.base_address.empty() && out.meeting_code.empty() && out.participant_name.empty());
		// A name is too long only by its characters, counted once trimmed.
		const bool too_long = fault.kind == NerlaFaultKind::NameTooLong;
		Check(!too_long || NerlaCharacterCount(NerlaTrimmed(name)) > kNerlaMaxNameCharacters);
		const bool server = fault.kind == NerlaFaultKind::NotANerlaServer;
		bool known = fault.kind == NerlaFaultKind::NotALink || fault.kind == NerlaFaultKind::NoMeetingCode ||
			     fault.kind == NerlaFaultKind::NameRequired || too_long ||
			     (server && !fault.detail.empty());
		Check(known);
		// No part of the user information is named with the host.
		if (server)
			Check(fault.detail.find('@') == std::string::npos);
		return 0;
	}

	Check(AllowedBase(out.base_address));
	Check(!out.meeting_code.empty());
	Check(out.meeting_code.find('?') == std::string::npos);
	// No fragment, and no "/" that only ended the path.
	Check(out.meeting_code.find('#') == std::string::npos && out.meeting_code.back() != '/');
	Check(link.find("/meet/" + out.meeting_code) != std::string::npos);
	Check(!out.participant_name.empty());
	Check(!IsWhitespace(out.participant_name.front()) && !IsWhitespace(out.participant_name.back()));
	Check(out.participant_name == NerlaTrimmed(name));
	Check(NerlaCharacterCount(out.participant_name) <= kNerlaMaxNameCharacters);
	Check(NerlaTrimmed(out.participant_name) == out.participant_name);
	// Decoding only ever shrinks the value.
	Check(out.invite_token.size() <= link.size());
	return 0;
}
