// For binaries linked with the module's core: its own locale exports.
#include <obs-module.h>

extern "C" void obs_module_set_pointer(obs_module_t *module);

void UseModuleLocale(obs_module_t *module)
{
	obs_module_set_pointer(module);
	obs_module_set_locale("en-US");
}

void ReleaseModuleLocale()
{
	obs_module_free_locale();
}
