// The nerla-livekit module: what OBS calls when it loads and unloads it.
#include "nerla-background.h"
#include "nerla-log.h"
#include "nerla-source.h"

#include <obs-module.h>

#include <livekit/livekit.h>

namespace {

// Warnings and errors of the LiveKit SDK reach OBS's log; numbered as the
// SDK numbers its levels, so that any backend reads it the same.
constexpr int kSdkLogLevel = 3;

constexpr std::chrono::milliseconds kUnloadWait{5000};

} // namespace

// obs_module_ver reports the libobs this build was compiled against: OBS
// refuses a module that claims a newer major.minor than its own, and a module
// built on libobs 29 uses nothing newer.
OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("nerla-livekit", "en-US")

MODULE_EXPORT bool obs_module_load(void)
{
	const livekit::LogLevel level = static_cast<livekit::LogLevel>(kSdkLogLevel);
	livekit::setLogWriter(NerlaLogva);
	livekit::initialize(level);
	obs_register_source(&nerla_livekit_source_info);
	NerlaLog(LOG_INFO, "nerla-livekit loaded");
	return true;
}

MODULE_EXPORT void obs_module_unload(void)
{
	// OBS's quit waits for this: joins and leaves waiting for the network
	// give up at once, and LiveKit finishes what answers later. The rest is
	// given a while, then abandoned. The engine is not stopped under work
	// that still uses it.
	NerlaLogBackground("stopped at unload");
	if (livekit::stopWaiting())
		NerlaKeepModuleLoaded();
	if (!NerlaFinishBackground(kUnloadWait)) {
		NERLA_LOG(LOG_WARNING, "unloading with work still running; LiveKit is left running");
		return;
	}
	livekit::shutdown();
	// The module's code goes once this returns; an engine that kept running
	// logs on without it.
	livekit::setLogWriter(nullptr);
}

MODULE_EXPORT const char *obs_module_description(void)
{
	return "nerla Playout - takes a source from a nerla room into the scene";
}
