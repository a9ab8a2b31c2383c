#include "nerla-source.h"
#include "nerla-binding.h"
#include "nerla-instance.h"
#include "nerla-media.h"
#include "nerla-panel.h"

#include <cstring>

#include <thread>

namespace {

const char *GetName(void *)
{
	return obs_module_text("NerlaLivekit");
}

// "connected" on the source's procedure handler, for scripts and tests.
void GetConnected(void *data, calldata_t *cd)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	bool value = instance->connected.load();
	calldata_set_data(cd, "connected", &value, 1);
}

void *Create(obs_data_t *settings, obs_source_t *source)
{
	auto *instance = new nerla_livekit();
	instance->source = source;
	instance->chosen_identity = obs_data_get_string(settings, "source_identity");
	instance->chosen_screen_share = strcmp(obs_data_get_string(settings, "video_source"), "screen_share") == 0;
	instance->pause_when_hidden = obs_data_get_bool(settings, "pause_when_hidden");
	instance->status_text = obs_module_text("Nerla.Playout.Disconnected");
	instance->status_kind = kNerlaStatusError;
	proc_handler_add(obs_source_get_proc_handler(source), "void connected(out bool connected)", GetConnected,
			 instance);
	StartWatchdog(instance);
	return instance;
}

// A default the Picture list can show: OBS's list writes its first row into
// settings that hold none of its values, and the dialog would then ask about
// changes nobody made.
void GetDefaults(obs_data_t *settings)
{
	obs_data_set_default_string(settings, "video_source", "camera");
	obs_data_set_default_bool(settings, "pause_when_hidden", false);
}

// Shown anywhere (program, preview, a projector, the properties) or
// nowhere. A paused picture resumes when the source shows in preview, so
// that it is live before a cut puts it on air. Called on OBS's threads: the
// request goes to the watchdog thread.
void Shown(nerla_livekit *instance, bool showing)
{
	instance->showing.store(showing);
	NerlaPostTask(instance, [instance] {
		std::lock_guard<std::mutex> lock(instance->mutex);
		ApplyPause(instance);
	});
}

void Show(void *data)
{
	Shown(static_cast<nerla_livekit *>(data), true);
}

void Hide(void *data)
{
	Shown(static_cast<nerla_livekit *>(data), false);
}

void Destroy(void *data)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	// Aborts a running access request at once; a run that is joining sees the
	// flag when its join returns and leaves its room itself.
	instance->destroying.store(true);
	NerlaRoomHandover handover;
	std::thread connect_thread;
	std::thread refresh_thread;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		handover = DetachRoom(instance);
		connect_thread = std::move(instance->connect_thread);
		refresh_thread = std::move(instance->refresh_thread);
	}
	LeaveRoom(handover);
	for (std::thread *worker : {&connect_thread, &refresh_thread})
		if (worker->joinable())
			worker->join();
	StopWatchdog(instance);
	delete instance;
}

struct obs_source_info MakeSourceInfo()
{
	struct obs_source_info info = {};
	info.id = "nerla_livekit_source";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE;
	info.get_name = GetName;
	info.create = Create;
	info.destroy = Destroy;
	info.get_properties = NerlaGetProperties;
	info.get_defaults = GetDefaults;
	info.show = Show;
	info.hide = Hide;
	info.update = NerlaUpdate;
	info.icon_type = OBS_ICON_TYPE_MEDIA;
	return info;
}

} // namespace

const struct obs_source_info nerla_livekit_source_info = MakeSourceInfo();
