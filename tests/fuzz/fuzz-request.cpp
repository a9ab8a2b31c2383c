// The request's serialisation. Input: the link, a NUL byte, the password, a
// NUL byte, the display name (missing parts are empty).
#include "nerla-api.h"
#include "nerla-text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok)
{
	if (!ok)
		abort();
}

// Steps over index NUL bytes and returns the text up to the next one, or to the end. Of "L\0P",
// index 1 starts at 2 and gives "P"; index 2 finds no second NUL and gives an empty text. Bytes
// after a third NUL belong to no part read here.
std::string Part(const std::string &input, size_t index)
{
	size_t start = 0;
	for (size_t i = 0; i < index; ++i) {
		start = input.find('\0', start);
		if (start == std::string::npos)
			return "";
		++start;
	}
	size_t end = input.find('\0', start);
	return input.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool Sendable(const std::string &text)
{
	return text.find('\0') == std::string::npos && NerlaIsUtf8(text);
}

// The member as sent, or absent.
bool Member(const nlohmann::json &body, const char *key, std::string &value)
{
	auto it = body.find(key);
	if (it == body.end())
		return false;
	Check(it->is_string());
	value = it->get<std::string>();
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string input(reinterpret_cast<const char *>(data), size);
	const std::string link = Part(input, 0);
	const std::string password = Part(input, 1);
	const std::string name = Part(input, 2);

	NerlaMeetingLink parsed;
	if (NerlaParseMeetingLink(link, name, parsed))
		return 0;
	Check(NerlaCharacterCount(parsed.participant_name) <= kNerlaMaxNameCharacters);

	const bool sendable = Sendable(parsed.meeting_code) && Sendable(parsed.participant_name) &&
			      Sendable(parsed.invite_token) && Sendable(password);
	const NerlaFault refusal = NerlaRequestSendable(parsed, password);
	// The refusal has to match in both directions: one unsendable text among the four is enough
	// for a fault, and four sendable ones must give none.
	Check(!refusal == sendable);
	if (!sendable) {
		Check(refusal.kind == NerlaFaultKind::NotSendable);
		return 0;
	}

	// Every member arrives exactly as given, the optional ones only when not
	// empty, and nothing else.
	const nlohmann::json body = nlohmann::json::parse(NerlaRequestBody(parsed, password), nullptr, false);
	// With exceptions off, a body that does not parse comes back as a discarded value, which is no
	// object and so fails here.
	Check(body.is_object());
	std::string value;
	Check(Member(body, "accessToken", value) && value == parsed.meeting_code);
	Check(Member(body, "participantName", value) && value == parsed.participant_name);
	// Member leaves value alone when the key is absent, so the comparison after this one applies
	// only to a password that was given.
	Check(Member(body, "password", value) == !password.empty());
	Check(password.empty() || value == password);
	Check(Member(body, "inviteToken", value) == !parsed.invite_token.empty());
	Check(parsed.invite_token.empty() || value == parsed.invite_token);
	// Each flag adds 0 or 1: a password without a token makes three.
	Check(body.size() == 2u + !password.empty() + !parsed.invite_token.empty());
	return 0;
}
