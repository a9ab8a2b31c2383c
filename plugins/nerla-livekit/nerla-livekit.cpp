// The nerla-livekit module: what OBS calls when it loads and unloads it.
#include "nerla-background.h"
#include "nerla-log.h"
#include "nerla-source.h"

#include <obs-module.h>

#include <livekit/livekit.h>

namespace {

obs_module_t *module_pointer = nullptr;

// Warnings and errors of the LiveKit SDK reach OBS's log; numbered as the
// SDK numbers its levels, so that any backend reads it the same.
constexpr int kSdkLogLevel = 3;

constexpr std::chrono::milliseconds kUnloadWait{5000};

} // namespace

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	module_pointer = module;
}

obs_module_t *obs_current_module(void)
{
	return module_pointer;
}

// Not OBS_DECLARE_MODULE's: this reports the host API the module is written
// for (32.2.2), not the one it is compiled against.
MODULE_EXPORT uint32_t obs_module_ver(void)
{
	return 0x20020002;
}

OBS_MODULE_USE_DEFAULT_LOCALE("nerla-livekit", "en-US")

MODULE_EXPORT bool obs_module_load(void)
{
	const livekit::LogLevel level = static_cast<livekit::LogLevel>(kSdkLogLevel);
	livekit::initialize(level);
	obs_register_source(&nerla_livekit_source_info);
	NerlaLog(LOG_INFO, "nerla-livekit loaded");
	return true;
}

MODULE_EXPORT void obs_module_unload(void)
{
	// Rooms still being left, joins still under way: given a while, then
	// abandoned. The engine is not stopped under work that still uses it.
	if (!NerlaFinishBackground(kUnloadWait)) {
		NERLA_LOG(LOG_WARNING, "unloading with work still running; LiveKit is left running");
		return;
	}
	livekit::shutdown();
}

MODULE_EXPORT const char *obs_module_description(void)
{
	return "nerla Playout - takes a source from a nerla room into the scene";
}
