// The evaluation of an answer. Input: two bytes of HTTP status (big-endian,
// taken modulo 1000), then the body.
#include "nerla-api.h"

#include <obs-module.h>

#include <cstdint>
#include <cstdlib>
#include <string>

bool LoadFuzzLocale();

namespace {

void Check(bool ok)
{
	if (!ok)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	Check(LoadFuzzLocale());
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	long long status = ((data[0] << 8) | data[1]) % 1000;
	std::string body(reinterpret_cast<const char *>(data) + 2, size - 2);

	NerlaWatchAccess out;
	std::string result = NerlaEvaluateAnswer(status, body, out);

	if (status >= 300 && status <= 399) {
		Check(result == obs_module_text("Nerla.Playout.Redirect"));
		Check(out.token.empty() && out.watch_sources.empty());
		return 0;
	}
	if (!result.empty())
		return 0;

	// A success: only below 300, always with token and address, and every
	// kept source names someone.
	Check(status < 300);
	Check(!out.token.empty() && !out.ws_url.empty());
	for (const auto &source : out.watch_sources)
		Check(!source.identity.empty() && !source.name.empty());
	return 0;
}
