// obs_module_text for the fuzz targets: libobs's own text lookup over the
// module's en-US locale file, without starting libobs.
#include <obs-module.h>
#include <util/base.h>
#include <util/text-lookup.h>

#include <cstdlib>

namespace {

lookup_t *lookup = nullptr;

// libobs logs every body it cannot parse; millions of lines only slow the run.
void Quiet(int, const char *, va_list, void *) {}

void Release()
{
	text_lookup_destroy(lookup);
	lookup = nullptr;
}

} // namespace

bool LoadFuzzLocale()
{
	if (lookup)
		return true;
	base_set_log_handler(Quiet, nullptr);
	lookup = text_lookup_create(NERLA_FUZZ_LOCALE_FILE);
	if (lookup)
		atexit(Release);
	return lookup != nullptr;
}

extern "C" const char *obs_module_text(const char *key)
{
	const char *out = key;
	text_lookup_getstr(lookup, key, &out);
	return out;
}
