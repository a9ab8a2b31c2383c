#include "nerla-source.h"
#include "nerla-background.h"
#include "nerla-binding.h"
#include "nerla-gate.h"
#include "nerla-handover.h"
#include "nerla-instance.h"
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
	auto owner = std::make_shared<nerla_livekit>();
	nerla_livekit *instance = owner.get();
	instance->self = std::move(owner);
	instance->source = source;
	// A live guest: the newest frame at each render, never a queue of held
	// frames that would put the picture behind the sound.
	obs_source_set_async_unbuffered(source, true);
	instance->weak_source = obs_source_get_weak_source(source);
	instance->chosen_identity = obs_data_get_string(settings, "source_identity");
	instance->chosen_screen_share = strcmp(obs_data_get_string(settings, "video_source"), "screen_share") == 0;
	instance->pause_when_hidden = obs_data_get_bool(settings, "pause_when_hidden");
	instance->status_text = obs_module_text("Nerla.Playout.Disconnected");
	instance->status_kind = kNerlaStatusError;
	proc_handler_add(obs_source_get_proc_handler(source), "void connected(out bool connected)", GetConnected,
			 instance);
	NerlaStartWatchdog(instance);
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
		NerlaApplyPause(instance);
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
	// Runs on OBS's destruction thread, which the UI waits for: nothing here
	// waits for the network. Access requests in flight are aborted, a join
	// under way is left to its worker, which sees the flag when the join
	// returns and leaves its room itself, and the attached room is left in
	// the background. Workers and that leave hold the record until they end.
	instance->destroying.store(true);
	NerlaRoomHandover handover;
	std::thread connect_thread;
	std::thread refresh_thread;
	std::shared_ptr<nerla_livekit> owner;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		handover = NerlaDetachRoom(instance);
		connect_thread = std::move(instance->connect_thread);
		refresh_thread = std::move(instance->refresh_thread);
		owner = std::move(instance->self);
		// Work that outlives the source finds it gone; nothing of OBS's is
		// held past this point.
		obs_weak_source_release(instance->weak_source);
		instance->weak_source = nullptr;
	}
	for (std::thread *worker : {&connect_thread, &refresh_thread})
		if (worker->joinable())
			worker->detach();
	// Its round is short and its requests do not wait for the network.
	NerlaStopWatchdog(instance);
	NerlaLeaveInBackground(instance, std::move(handover));
}

struct obs_source_info MakeSourceInfo()
{
	struct obs_source_info info = {};
	info.id = "nerla_livekit_source";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE;
	info.get_name = GetName;
	// Nothing thrown may unwind through libobs.
	info.create = [](obs_data_t *settings, obs_source_t *source) {
		return NerlaGuarded<void *>("creating a source", nullptr, [&] { return Create(settings, source); });
	};
	info.destroy = [](void *data) {
		NerlaGuarded("removing a source", [&] { Destroy(data); });
	};
	info.get_properties = [](void *data) {
		obs_properties_t *props = NerlaGuarded<obs_properties_t *>("building the properties", nullptr,
									   [&] { return NerlaGetProperties(data); });
		return props ? props : obs_properties_create();
	};
	info.update = [](void *data, obs_data_t *settings) {
		NerlaGuarded("applying the settings", [&] { NerlaUpdate(data, settings); });
	};
	info.get_defaults = GetDefaults;
	info.show = [](void *data) {
		NerlaGuarded("showing a source", [&] { Show(data); });
	};
	info.hide = [](void *data) {
		NerlaGuarded("hiding a source", [&] { Hide(data); });
	};
	info.icon_type = OBS_ICON_TYPE_MEDIA;
	return info;
}

} // namespace

const struct obs_source_info nerla_livekit_source_info = MakeSourceInfo();
