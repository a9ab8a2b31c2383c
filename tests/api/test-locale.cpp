// For binaries that build the access client without the module's core (other
// service host names): obs_module_text over libobs's own locale loading of
// the module's data, as the module does it.
#include <obs-module.h>

namespace {
lookup_t *lookup = nullptr;
}

void UseModuleLocale(obs_module_t *module)
{
	if (lookup)
		text_lookup_destroy(lookup);
	lookup = obs_module_load_locale(module, "en-US", "en-US");
}

void ReleaseModuleLocale()
{
	text_lookup_destroy(lookup);
	lookup = nullptr;
}

extern "C" const char *obs_module_text(const char *key)
{
	const char *out = key;
	text_lookup_getstr(lookup, key, &out);
	return out;
}
