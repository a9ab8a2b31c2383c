#include "nerla-panel.h"
#include "nerla-background.h"
#include "nerla-handover.h"
#include "nerla-instance.h"
#include "nerla-panel-state.h"
#include "nerla-log.h"
#include "nerla-text.h"
#include "nerla-workers.h"

#include <obs.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace {

// Puts the button's text and whether it and the list and refresh can be
// used, and the status line, into a panel. A click calls it on the panel it
// came from, which OBS redraws from these properties when the click returns
// true: OBS 29 does not ask for new properties then.
void ShowState(obs_properties_t *props, const NerlaShownPanel &view)
{
	for (const char *name : {"connect", "disconnect"}) {
		if (obs_property_t *button = obs_properties_get(props, name)) {
			obs_property_set_description(button, obs_module_text(view.button_key.c_str()));
			obs_property_set_enabled(button, !view.busy);
		}
	}
	if (obs_property_t *status = obs_properties_get(props, "status")) {
		obs_property_set_long_description(status, view.status_text.c_str());
		obs_property_text_set_info_type(status, static_cast<enum obs_text_info_type>(view.status_kind));
	}
	if (obs_property_t *list = obs_properties_get(props, "source_identity"))
		obs_property_set_enabled(list, view.connected);
	if (obs_property_t *refresh = obs_properties_get(props, "refresh"))
		obs_property_set_enabled(refresh, view.connected);
}

// A clicked panel redraws itself with the new state. Caller holds the lock.
void ShowClickedState(obs_properties_t *props, nerla_livekit *instance)
{
	if (!props)
		return;
	instance->shown_panel = NerlaPanelView(instance);
	ShowState(props, instance->shown_panel);
}

void FillSourceList(obs_property_t *list, const NerlaShownPanel &view)
{
	for (const auto &row : view.rows)
		obs_property_list_add_string(list, row.first.c_str(), row.second.c_str());
}

// Starts a worker on an empty handle. The worker holds the record and is
// counted as the module's background work, so that Destroy or Cancel may let
// it run on without them. A thread that cannot be started must not throw into
// the host: the caller gets false and undoes its busy flag.
template<typename Worker>
bool StartWorker(nerla_livekit *instance, std::thread &handle, const char *what, Worker &&worker)
{
	try {
		std::function<void()> body(std::forward<Worker>(worker));
		handle = std::thread([ticket = NerlaBackgroundBegin(what), what, keep = instance->shared_from_this(),
				      body = std::move(body)]() mutable {
			NerlaRunLogged(what, body);
			// Before the ticket: unload may go on once it is gone.
			body = nullptr;
			keep.reset();
		});
	} catch (const std::system_error &e) {
		NERLA_LOG(LOG_ERROR, "could not start a worker: %s", e.what());
		return false;
	} catch (const std::bad_alloc &) {
		NERLA_LOG(LOG_ERROR, "could not start a worker: out of memory");
		return false;
	}
	return true;
}

// Takes the handle of a worker that has ended its run and joins it outside
// the lock: a worker clears its busy flag only as its last step, so the join
// returns at once, and nothing the worker still does waits for the lock held
// here. False while a run is busy.
template<typename Busy>
bool TakeFinishedWorker(nerla_livekit *instance, std::thread &handle, Busy busy)
{
	std::thread finished;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (busy(instance))
			return false;
		finished = std::move(handle);
	}
	if (finished.joinable())
		finished.join();
	return true;
}

// The meeting fields as the user last set them. Read on the host's UI
// thread, which is the one that writes settings: libobs does not lock its
// data objects.
struct MeetingFields {
	std::string link;
	std::string password;
	std::string name;
	std::string chosen;
};

MeetingFields ReadMeetingFields(obs_source_t *source)
{
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	return MeetingFields{obs_data_get_string(settings, "meeting_link"), obs_data_get_string(settings, "password"),
			     obs_data_get_string(settings, "participant_name"),
			     obs_data_get_string(settings, "source_identity")};
}

// Caller holds the lock; false when no worker could start.
bool StartDisconnect(nerla_livekit *instance, NerlaRoomHandover &stranded)
{
	// Shared so that the handover survives a thread that fails to start.
	auto handover = std::make_shared<NerlaRoomHandover>(NerlaDetachRoom(instance));
	instance->disconnecting = true;
	NerlaSetStatus(instance, obs_module_text("Nerla.Playout.Disconnecting"), kNerlaStatusNormal);
	if (StartWorker(instance, instance->connect_thread, "a disconnect",
			[instance, handover] { NerlaDisconnectWorker(instance, std::move(*handover)); }))
		return true;
	instance->disconnecting = false;
	stranded = std::move(*handover);
	return false;
}

// Caller holds the lock; false when no worker could start.
bool StartConnect(nerla_livekit *instance)
{
	MeetingFields fields = ReadMeetingFields(instance->source);
	instance->connecting = true;
	const uint64_t run = ++instance->connect_run;
	auto cancel = std::make_shared<std::atomic<bool>>(false);
	instance->run_cancel = cancel;
	NerlaSetStatus(instance, obs_module_text("Nerla.Playout.Connecting"), kNerlaStatusNormal);
	if (StartWorker(instance, instance->connect_thread, "a connect",
			[instance, fields = std::move(fields), run, cancel]() mutable {
				NerlaConnectWorker(instance, std::move(fields.link), std::move(fields.password),
						   std::move(fields.name), std::move(fields.chosen), run, cancel.get());
			}))
		return true;
	instance->connecting = false;
	return false;
}

// Abandons the join under way at once: its worker runs on without the
// record's handle, finishes the join in the background and leaves the room
// it gets. A join that has attached its room just before the click, its
// worker not yet done, hands the room over to be left after the unlock: the
// user asked for no meeting. Caller holds the lock.
void CancelJoin(nerla_livekit *instance, NerlaRoomHandover &attached)
{
	if (instance->room)
		attached = NerlaDetachRoom(instance);
	else
		instance->connect_run++;
	instance->connecting = false;
	if (instance->run_cancel)
		instance->run_cancel->store(true);
	instance->wake.notify_all();
	if (instance->connect_thread.joinable())
		instance->connect_thread.detach();
	NerlaSetStatus(instance, obs_module_text("Nerla.Playout.Disconnected"), kNerlaStatusError);
	NERLA_LOG(LOG_INFO, "join cancelled");
}

bool ConnectClicked(obs_properties_t *props, obs_property_t *, void *data)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	{
		NerlaRoomHandover attached;
		bool cancelled = false;
		{
			std::lock_guard<std::mutex> lock(instance->mutex);
			if (instance->connecting) {
				CancelJoin(instance, attached);
				ShowClickedState(props, instance);
				cancelled = true;
			}
		}
		if (cancelled) {
			if (attached.room)
				NerlaLeaveInBackground(instance, std::move(attached));
			return true;
		}
	}
	if (!TakeFinishedWorker(instance, instance->connect_thread,
				[](nerla_livekit *i) { return i->connecting || i->disconnecting; }))
		return false;

	// A room whose disconnect worker could not start; left after the unlock.
	NerlaRoomHandover stranded;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		// Another click may have started a run since the check above.
		if (instance->connecting || instance->disconnecting || instance->connect_thread.joinable())
			return false;
		const bool leave = instance->connected.load() || instance->rejoining;
		const bool started = leave ? StartDisconnect(instance, stranded) : StartConnect(instance);
		if (!started)
			NerlaSetStatus(instance, obs_module_text("Nerla.Playout.StartFailed"), kNerlaStatusError);
		// No obs_source_update_properties here: on the UI thread OBS 29
		// would rebuild the dialog at once and delete the button being
		// clicked. The clicked panel shows the new state once this returns.
		ShowClickedState(props, instance);
	}
	NerlaLeaveRoom(stranded);
	return true;
}

bool RefreshClicked(obs_properties_t *props, obs_property_t *, void *data)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	if (!TakeFinishedWorker(instance, instance->refresh_thread, [](nerla_livekit *i) { return i->refreshing; }))
		return false;
	std::lock_guard<std::mutex> lock(instance->mutex);
	if (!instance->connected.load() || instance->refreshing || instance->refresh_thread.joinable())
		return false;

	MeetingFields fields = ReadMeetingFields(instance->source);
	instance->refreshing = true;
	if (!StartWorker(instance, instance->refresh_thread, "a refresh",
			 [instance, fields = std::move(fields)]() mutable {
				 NerlaRefreshWorker(instance, std::move(fields.link), std::move(fields.password),
						    std::move(fields.name));
			 })) {
		instance->refreshing = false;
		NerlaSetStatus(instance, obs_module_text("Nerla.Playout.StartFailed"), kNerlaStatusError);
	}
	ShowClickedState(props, instance);
	return true;
}

bool GuardedConnectClicked(obs_properties_t *props, obs_property_t *property, void *data)
{
	return NerlaGuarded("the Connect button", false, [&] { return ConnectClicked(props, property, data); });
}

bool GuardedRefreshClicked(obs_properties_t *props, obs_property_t *property, void *data)
{
	return NerlaGuarded("the refresh button", false, [&] { return RefreshClicked(props, property, data); });
}

} // namespace

obs_properties_t *NerlaGetProperties(void *data)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	obs_properties_t *props = obs_properties_create();

	obs_properties_add_text(props, "meeting_link", obs_module_text("Nerla.Playout.MeetingLink"), OBS_TEXT_DEFAULT);
	obs_properties_add_text(props, "password", obs_module_text("Nerla.Playout.Password"), OBS_TEXT_PASSWORD);
	obs_properties_add_text(props, "participant_name", obs_module_text("Nerla.Playout.Name"), OBS_TEXT_DEFAULT);

	NerlaShownPanel view;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		view = NerlaPanelView(instance);
	}
	// Texts and states are filled in by ShowState.
	obs_properties_add_button2(props, view.leave ? "disconnect" : "connect", "", GuardedConnectClicked, instance);
	obs_properties_add_text(props, "status", obs_module_text("Nerla.Playout.Status"), OBS_TEXT_INFO);
	FillSourceList(obs_properties_add_list(props, "source_identity", obs_module_text("Nerla.Playout.Source"),
					       OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING),
		       view);
	obs_property_t *refresh =
		obs_properties_add_button2(props, "refresh", "\xE2\x86\xBB", GuardedRefreshClicked, instance);
	obs_property_set_long_description(refresh, obs_module_text("Nerla.Playout.Refresh"));
	// Last, so that the rows above keep their places.
	obs_property_t *picture =
		obs_properties_add_list(props, "video_source", obs_module_text("Nerla.Playout.Picture"),
					OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(picture, obs_module_text("Nerla.Playout.Picture.Camera"), "camera");
	obs_property_list_add_string(picture, obs_module_text("Nerla.Playout.Picture.ScreenShare"), "screen_share");
	obs_properties_add_bool(props, "pause_when_hidden", obs_module_text("Nerla.Playout.PauseWhenHidden"));

	ShowState(props, view);
	return props;
}
