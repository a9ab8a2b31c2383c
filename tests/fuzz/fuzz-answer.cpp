// The evaluation of an answer. Input: two bytes of HTTP status (big-endian,
// taken modulo 1000), then the body.
#include "nerla-api.h"
#include "nerla-text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok)
{
	if (!ok)
		abort();
}

// What the panel and the log receive of an outside text: UTF-8, bounded, one
// line, no markup in the panel's copy.
void CheckCopies(const std::string &text)
{
	const std::string shown = NerlaShownText(text);
	const std::string logged = NerlaLoggedText(text);
	Check(shown.size() <= kNerlaShownLimit && logged.size() <= kNerlaLoggedLimit);
	Check(NerlaIsUtf8(shown) && NerlaIsUtf8(logged));
	// Nothing the status line's label could take for rich text.
	Check(shown.find_first_of("<>") == std::string::npos && shown.find("&lt;") == std::string::npos);
	for (const std::string *copy : {&shown, &logged})
		for (unsigned char c : *copy)
			Check(c >= 0x20 && c != 0x7f);
	if (text.size() <= kNerlaShownLimit && text.find_first_of("<>") == std::string::npos &&
	    text.find("&lt;") == std::string::npos) {
		bool plain = true;
		for (unsigned char c : text)
			plain = plain && c >= 0x20 && c != 0x7f && c < 0x80;
		// Plain ASCII reaches the panel and the log unchanged.
		if (plain)
			Check(shown == text && logged == text);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	long long status = ((data[0] << 8) | data[1]) % 1000;
	std::string body(reinterpret_cast<const char *>(data) + 2, size - 2);

	NerlaWatchAccess out;
	const NerlaFault fault = NerlaEvaluateAnswer(status, body, out);

	if (status >= 300 && status <= 399) {
		Check(fault.kind == NerlaFaultKind::Redirect);
		Check(out.token.empty() && out.watch_sources.empty());
		return 0;
	}
	// A sentence may carry the service's own words and code.
	CheckCopies(fault.detail);
	CheckCopies(fault.code);
	if (fault)
		return 0;

	// A success: only below 300, always with token and address, and every
	// kept source names someone.
	Check(status < 300);
	Check(!out.token.empty() && !out.ws_url.empty());
	for (const auto &source : out.watch_sources)
		Check(!source.identity.empty() && !source.name.empty());

	// The copies into the status line, the source list and the log.
	CheckCopies(out.room_name);
	for (const auto &source : out.watch_sources) {
		CheckCopies(source.name);
		CheckCopies(source.identity);
	}
	return 0;
}
