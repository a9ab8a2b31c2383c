// The nerla-livekit module: its exports, the source type, the instance
// record, the properties panel, the room workers, the room event receiver
// and the media path into libobs.

#include "nerla-livekit-internal.h"
#include "nerla-text.h"

#include <obs.hpp>
#include <util/platform.h>
#include <util/text-lookup.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

static obs_module_t *obs_module_pointer = nullptr;
static lookup_t *obs_module_lookup = nullptr;

// ---------------------------------------------------------------------------
// Module entry

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	obs_module_pointer = module;
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
	// 32.2.2: the host API this module is written for, not the one it is
	// compiled against.
	return 0x20020002;
}

MODULE_EXPORT void obs_module_set_locale(const char *locale)
{
	if (obs_module_lookup)
		text_lookup_destroy(obs_module_lookup);
	obs_module_lookup = obs_module_load_locale(obs_module_pointer, "en-US", locale);
}

MODULE_EXPORT void obs_module_free_locale(void)
{
	text_lookup_destroy(obs_module_lookup);
	obs_module_lookup = nullptr;
}

MODULE_EXPORT bool obs_module_get_string(const char *val, const char **out)
{
	return text_lookup_getstr(obs_module_lookup, val, out);
}

const char *obs_module_text(const char *val)
{
	const char *out = val;
	text_lookup_getstr(obs_module_lookup, val, &out);
	return out;
}

MODULE_EXPORT bool obs_module_load(void)
{
	const livekit::LogLevel level = static_cast<livekit::LogLevel>(3);
	livekit::initialize(level);
	obs_register_source_s(&nerla_livekit_source_info, sizeof(struct obs_source_info));
	blog(LOG_INFO, "nerla-livekit loaded");
	return true;
}

MODULE_EXPORT void obs_module_unload(void)
{
	livekit::shutdown();
}

MODULE_EXPORT const char *obs_module_description(void)
{
	return "nerla Playout - takes a source from a nerla room into the scene";
}

static struct obs_source_info MakeSourceInfo()
{
	struct obs_source_info info = {};
	info.id = "nerla_livekit_source";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE;
	info.get_name = GetName;
	info.create = Create;
	info.destroy = Destroy;
	info.get_properties = GetProperties;
	info.update = Update;
	info.icon_type = OBS_ICON_TYPE_MEDIA;
	return info;
}

const struct obs_source_info nerla_livekit_source_info = MakeSourceInfo();

// ---------------------------------------------------------------------------
// Instance record and lifecycle

// Callers hold the instance mutex and ask the host to refresh the panel.
// The text may carry the service's words or a room name: made safe here.
static void SetStatus(nerla_livekit *instance, const std::string &text, int32_t kind)
{
	instance->status_text = NerlaShownText(text);
	instance->status_kind = kind;
}

// Leaves and destroys a detached room, outside the instance lock: the room's
// destructor waits for its running handlers, which may wait for that lock.
static void LeaveRoom(NerlaRoomHandover &handover)
{
	if (handover.room) {
		handover.room->disconnect(livekit::DisconnectReason::ClientInitiated);
		handover.room.reset();
		blog(LOG_INFO, "nerla-livekit: left the room");
	}
	handover.delegate.reset();
}

const char *GetName(void *type_data)
{
	(void)type_data;
	return obs_module_text("NerlaLivekit");
}

void *Create(obs_data_t *settings, obs_source_t *source)
{
	auto *instance = new nerla_livekit();
	instance->source = source;
	instance->chosen_identity = obs_data_get_string(settings, "source_identity");
	instance->status_text = obs_module_text("Nerla.Playout.Disconnected");
	instance->status_kind = 2;
	proc_handler_add(obs_source_get_proc_handler(source), "void connected(out bool connected)", GetConnected,
			 instance);
	return instance;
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

	if (connect_thread.joinable())
		connect_thread.join();
	if (refresh_thread.joinable())
		refresh_thread.join();

	delete instance;
}

void GetConnected(void *data, calldata_t *cd)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	bool value = instance->connected.load();
	calldata_set_data(cd, "connected", &value, 1);
}

NerlaRoomHandover DetachRoom(nerla_livekit *instance)
{
	ClearBinding(instance);
	if (instance->room)
		instance->room->setDelegate(nullptr);
	NerlaRoomHandover handover;
	handover.room = std::move(instance->room);
	handover.delegate = std::move(instance->delegate);
	instance->connected.exchange(false);
	instance->sources.clear();
	instance->watch_sources.clear();
	instance->connect_run++;
	return handover;
}

void ClearBinding(nerla_livekit *instance)
{
	if (!instance->room || instance->bound_identity.empty())
		return;
	if (!instance->bound_video_track.empty())
		instance->room->clearOnVideoFrameCallback(instance->bound_identity, instance->bound_video_track);
	if (!instance->bound_audio_track.empty())
		instance->room->clearOnAudioFrameCallback(instance->bound_identity, instance->bound_audio_track);
	instance->bound_identity.clear();
	instance->bound_video_track.clear();
	instance->bound_audio_track.clear();
	obs_source_output_video(instance->source, nullptr);
}

// ---------------------------------------------------------------------------
// Properties panel and buttons

// Puts the record's state into a panel: the button's text and whether it
// and the list and refresh can be used, and the status line. A click calls
// it on the panel it came from, which OBS redraws from these properties when
// the click returns true: OBS 29 does not ask for new properties then.
// Caller holds the lock.
static void ShowState(obs_properties_t *props, const nerla_livekit *instance)
{
	const bool connected = instance->connected.load();
	const bool busy = instance->connecting || instance->disconnecting;
	const char *button_key = "Nerla.Playout.Connect";
	if (instance->connecting)
		button_key = "Nerla.Playout.Connecting";
	else if (instance->disconnecting)
		button_key = "Nerla.Playout.Disconnecting";
	else if (connected)
		button_key = "Nerla.Playout.Disconnect";
	for (const char *name : {"connect", "disconnect"}) {
		if (obs_property_t *button = obs_properties_get(props, name)) {
			obs_property_set_description(button, obs_module_text(button_key));
			obs_property_set_enabled(button, !busy);
		}
	}
	if (obs_property_t *status = obs_properties_get(props, "status")) {
		obs_property_set_long_description(status, instance->status_text.c_str());
		obs_property_text_set_info_type(status, static_cast<enum obs_text_info_type>(instance->status_kind));
	}
	if (obs_property_t *list = obs_properties_get(props, "source_identity"))
		obs_property_set_enabled(list, connected);
	if (obs_property_t *refresh = obs_properties_get(props, "refresh"))
		obs_property_set_enabled(refresh, connected);
}

obs_properties_t *GetProperties(void *data)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	obs_properties_t *props = obs_properties_create();

	obs_property_t *p = obs_properties_add_text(props, "meeting_link", obs_module_text("Nerla.Playout.MeetingLink"),
						    OBS_TEXT_DEFAULT);
#ifdef HAVE_OBS_PROPERTY_TEXT_SET_PLACEHOLDER
	obs_property_text_set_placeholder(p, obs_module_text("Nerla.Playout.MeetingLinkHint"));
#endif
	p = obs_properties_add_text(props, "password", obs_module_text("Nerla.Playout.Password"), OBS_TEXT_PASSWORD);
#ifdef HAVE_OBS_PROPERTY_TEXT_SET_PLACEHOLDER
	obs_property_text_set_placeholder(p, obs_module_text("Nerla.Playout.PasswordHint"));
#endif
	p = obs_properties_add_text(props, "participant_name", obs_module_text("Nerla.Playout.Name"), OBS_TEXT_DEFAULT);
#ifdef HAVE_OBS_PROPERTY_TEXT_SET_PLACEHOLDER
	obs_property_text_set_placeholder(p, obs_module_text("Nerla.Playout.NameHint"));
#endif
#ifdef HAVE_OBS_PROPERTY_TEXT_SET_MAX_LENGTH
	obs_property_text_set_max_length(p, 25);
#endif
	(void)p;

	std::lock_guard<std::mutex> lock(instance->mutex);
	const bool connected = instance->connected.load();

	// Texts and states are filled in by ShowState.
	obs_properties_add_button2(props, connected ? "disconnect" : "connect", "", ConnectClicked, instance);
	obs_properties_add_text(props, "status", obs_module_text("Nerla.Playout.Status"), OBS_TEXT_INFO);

	p = obs_properties_add_list(props, "source_identity", obs_module_text("Nerla.Playout.Source"),
				    OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, "", "");
	const char *offline = obs_module_text("Nerla.Playout.Offline");
	for (const SourceEntry &entry : instance->sources) {
		const std::string shown = NerlaShownText(entry.label);
		std::string label = entry.online ? shown : shown + " " + offline;
		obs_property_list_add_string(p, label.c_str(), entry.identity.c_str());
	}
	// OBS's list writes its first row back into the settings when their value
	// is not one of its rows, which would drop a saved choice while the
	// participant is away or the source not connected.
	const std::string &chosen = instance->chosen_identity;
	if (!chosen.empty() && std::none_of(instance->sources.begin(), instance->sources.end(),
					    [&](const SourceEntry &entry) { return entry.identity == chosen; })) {
		std::string label = NerlaShownText(chosen) + " " + offline;
		obs_property_list_add_string(p, label.c_str(), chosen.c_str());
	}

	p = obs_properties_add_button2(props, "refresh", "\xE2\x86\xBB", RefreshClicked, instance);
	obs_property_set_long_description(p, obs_module_text("Nerla.Playout.Refresh"));
#ifdef HAVE_OBS_PROPERTY_SET_INLINE
	obs_property_set_inline(p, true);
#endif

	ShowState(props, instance);
	return props;
}

// Starts a worker on an empty handle. A thread that cannot be started must
// not throw into the host: the caller gets false and undoes its busy flag.
template<typename Worker>
static bool StartWorker(std::thread &handle, Worker &&worker)
{
	try {
		handle = std::thread(std::forward<Worker>(worker));
	} catch (const std::system_error &e) {
		blog(LOG_ERROR, "nerla-livekit: could not start a worker: %s", e.what());
		return false;
	}
	return true;
}

// Takes the handle of a worker that has ended its run and joins it outside
// the lock: a worker clears its busy flag only as its last step, so the join
// returns at once, and nothing the worker still does waits for the lock held
// here. False while a run is busy.
template<typename Busy>
static bool TakeFinishedWorker(nerla_livekit *instance, std::thread &handle, Busy busy)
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

bool ConnectClicked(obs_properties_t *props, obs_property_t *property, void *data)
{
	(void)property;
	auto *instance = static_cast<nerla_livekit *>(data);
	if (!TakeFinishedWorker(instance, instance->connect_thread,
				[](nerla_livekit *i) { return i->connecting || i->disconnecting; }))
		return false;

	// A room whose disconnect worker could not start; left after the unlock.
	NerlaRoomHandover stranded;
	OBSDataAutoRelease settings;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		// Another click may have started a run since the check above.
		if (instance->connecting || instance->disconnecting || instance->connect_thread.joinable())
			return false;

		if (instance->connected.load()) {
			// Shared so that the handover survives a thread that fails to start.
			auto handover = std::make_shared<NerlaRoomHandover>(DetachRoom(instance));
			instance->disconnecting = true;
			SetStatus(instance, obs_module_text("Nerla.Playout.Disconnecting"), 0);
			if (!StartWorker(instance->connect_thread,
					 [instance, handover] { DisconnectWorker(instance, std::move(*handover)); })) {
				instance->disconnecting = false;
				SetStatus(instance, obs_module_text("Nerla.Playout.StartFailed"), 2);
				stranded = std::move(*handover);
			}
		} else {
			settings = obs_source_get_settings(instance->source);
			std::string link = obs_data_get_string(settings, "meeting_link");
			std::string password = obs_data_get_string(settings, "password");
			std::string name = obs_data_get_string(settings, "participant_name");
			// Read here, on the host's UI thread, which is the one that writes
			// settings: libobs does not lock its data objects.
			std::string chosen = obs_data_get_string(settings, "source_identity");
			instance->connecting = true;
			const uint64_t run = ++instance->connect_run;
			SetStatus(instance, obs_module_text("Nerla.Playout.Connecting"), 0);
			if (!StartWorker(instance->connect_thread,
					 [instance, link = std::move(link), password = std::move(password),
					  name = std::move(name), chosen = std::move(chosen), run]() mutable {
						 ConnectWorker(instance, std::move(link), std::move(password),
							       std::move(name), std::move(chosen), run);
					 })) {
				instance->connecting = false;
				SetStatus(instance, obs_module_text("Nerla.Playout.StartFailed"), 2);
			}
		}
		// No obs_source_update_properties here: on the UI thread OBS 29
		// would rebuild the dialog at once and delete the button being
		// clicked. The clicked panel shows the new state once this returns.
		if (props)
			ShowState(props, instance);
	}
	LeaveRoom(stranded);
	return true;
}

bool RefreshClicked(obs_properties_t *props, obs_property_t *property, void *data)
{
	(void)property;
	auto *instance = static_cast<nerla_livekit *>(data);
	if (!TakeFinishedWorker(instance, instance->refresh_thread, [](nerla_livekit *i) { return i->refreshing; }))
		return false;
	std::lock_guard<std::mutex> lock(instance->mutex);
	if (!instance->connected.load() || instance->refreshing || instance->refresh_thread.joinable())
		return false;

	OBSDataAutoRelease settings = obs_source_get_settings(instance->source);
	std::string link = obs_data_get_string(settings, "meeting_link");
	std::string password = obs_data_get_string(settings, "password");
	std::string name = obs_data_get_string(settings, "participant_name");
	instance->refreshing = true;
	if (!StartWorker(instance->refresh_thread, [instance, link = std::move(link), password = std::move(password),
						    name = std::move(name)]() mutable {
		    RefreshWorker(instance, std::move(link), std::move(password), std::move(name));
	    })) {
		instance->refreshing = false;
		SetStatus(instance, obs_module_text("Nerla.Playout.StartFailed"), 2);
	}
	if (props)
		ShowState(props, instance);
	return true;
}

// ---------------------------------------------------------------------------
// Room workers

static std::vector<SourceEntry> ToEntries(const std::vector<NerlaWatchSource> &offered)
{
	std::vector<SourceEntry> entries;
	entries.reserve(offered.size());
	for (const NerlaWatchSource &source : offered)
		entries.push_back(SourceEntry{source.identity, source.name, source.online});
	return entries;
}

// Stores the participant a connect run chose, on the host's UI thread, unless
// a choice was made meanwhile. It keeps only a weak reference to the source,
// which may be gone by then.
struct StoredChoice {
	obs_weak_source_t *source;
	std::string identity;
};

static void StoreChoice(void *param)
{
	std::unique_ptr<StoredChoice> choice(static_cast<StoredChoice *>(param));
	OBSSourceAutoRelease source = obs_weak_source_get_source(choice->source);
	obs_weak_source_release(choice->source);
	if (!source)
		return;
	OBSDataAutoRelease settings = obs_source_get_settings(source);
	if (*obs_data_get_string(settings, "source_identity") != '\0')
		return;
	// Stored as the default: the list shows it, and OBS's properties dialog,
	// which compares only values the user set, does not take it for a change
	// of the user's and ask about it when it closes. An empty row the user
	// chose would hide a default, so that one is replaced.
	if (obs_data_has_user_value(settings, "source_identity"))
		obs_data_set_string(settings, "source_identity", choice->identity.c_str());
	else
		obs_data_set_default_string(settings, "source_identity", choice->identity.c_str());
}

// Still the newest run, with no Disconnect, Destroy or later Connect since it
// began. Caller holds the lock.
static bool RunWanted(const nerla_livekit *instance, uint64_t run)
{
	return instance->connect_run == run && !instance->destroying.load();
}

// Binds the participant chosen at the click, or picks the first online row
// when none was chosen. Caller holds the lock, with the new room attached.
static void BindAtConnect(nerla_livekit *instance, const std::string &chosen)
{
	instance->chosen_identity = chosen;
	if (!chosen.empty()) {
		BindSource(instance, chosen);
		return;
	}
	auto first = std::find_if(instance->sources.begin(), instance->sources.end(),
				  [](const SourceEntry &entry) { return entry.online; });
	if (first == instance->sources.end())
		return;
	const SourceEntry entry = *first;
	instance->chosen_identity = entry.identity;
	obs_queue_task(OBS_TASK_UI, StoreChoice,
		       new StoredChoice{obs_source_get_weak_source(instance->source), entry.identity}, false);
	BindSource(instance, entry.identity);
	blog(LOG_INFO, "nerla-livekit: showing '%s'", NerlaLoggedText(entry.label).c_str());
}

void ConnectWorker(nerla_livekit *instance, std::string link, std::string password, std::string name,
		   std::string chosen, uint64_t run)
{
	NerlaWatchAccess access;
	const std::string error = NerlaFetchWatchAccess(link, password, name, access, &instance->destroying);

	if (!error.empty()) {
		{
			std::lock_guard<std::mutex> lock(instance->mutex);
			instance->connecting = false;
			if (RunWanted(instance, run)) {
				SetStatus(instance, error, 2);
				blog(LOG_ERROR, "nerla-livekit: %s", NerlaLoggedText(error).c_str());
			}
		}
		obs_source_update_properties(instance->source);
		return;
	}

	// The join runs without the lock: it can take seconds, and the host's
	// threads (the graphics thread in Update, the UI thread in the panel)
	// must never wait for it. Events the room raises before it is attached
	// are dropped by the handlers; attaching rebuilds from the room's state.
	NerlaRoomHandover joined;
	joined.room = std::make_unique<livekit::Room>();
	joined.delegate = std::make_unique<NerlaRoomDelegate>(instance);
	joined.room->setDelegate(joined.delegate.get());
	livekit::RoomOptions options;
	options.auto_subscribe = true;
	const bool ok = joined.room->connect(access.ws_url, access.token, options);

	// Rooms to destroy once the lock is released (a failed attempt's, one no
	// longer wanted, or one the server ended earlier): their destructors wait
	// for handlers that may be waiting for the lock.
	NerlaRoomHandover discarded;
	bool leave_discarded = false;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (!RunWanted(instance, run)) {
			// Joined, but for a source that is going or no longer connecting.
			if (ok)
				blog(LOG_INFO, "nerla-livekit: joined room '%s'",
				     NerlaLoggedText(access.room_name).c_str());
			discarded = std::move(joined);
			leave_discarded = ok;
		} else if (!ok) {
			SetStatus(instance, obs_module_text("Nerla.Playout.RoomFailed"), 2);
			blog(LOG_ERROR, "nerla-livekit: room connect failed");
			discarded = std::move(joined);
		} else {
			// A room still held here is one the server ended; it is detached
			// like a user's disconnect, without touching the new state.
			ClearBinding(instance);
			if (instance->room)
				instance->room->setDelegate(nullptr);
			discarded.room = std::move(instance->room);
			discarded.delegate = std::move(instance->delegate);
			instance->room = std::move(joined.room);
			instance->delegate = std::move(joined.delegate);
			instance->connected.exchange(true);

			SetStatus(instance, NerlaConnectedStatus(access.room_name), 3);
			blog(LOG_INFO, "nerla-livekit: joined room '%s'", NerlaLoggedText(access.room_name).c_str());
			instance->watch_sources = ToEntries(access.watch_sources);
			RebuildSources(instance);
			BindAtConnect(instance, chosen);
		}
	}
	if (leave_discarded)
		LeaveRoom(discarded);
	discarded = NerlaRoomHandover();

	// Last: once the flag is clear, a click may join this thread at once.
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		instance->connecting = false;
	}
	obs_source_update_properties(instance->source);
}

void DisconnectWorker(nerla_livekit *instance, NerlaRoomHandover handover)
{
	LeaveRoom(handover);
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		instance->disconnecting = false;
		SetStatus(instance, obs_module_text("Nerla.Playout.Disconnected"), 2);
	}
	obs_source_update_properties(instance->source);
}

void RefreshWorker(nerla_livekit *instance, std::string link, std::string password, std::string name)
{
	NerlaWatchAccess access;
	const std::string error = NerlaFetchWatchAccess(link, password, name, access, &instance->destroying);

	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		instance->refreshing = false;
		// A request aborted because the source is going says nothing.
		const bool going = instance->destroying.load();
		if (!going && !error.empty()) {
			SetStatus(instance, error, 2);
			blog(LOG_ERROR, "nerla-livekit: refresh failed: %s", NerlaLoggedText(error).c_str());
		} else if (!going) {
			instance->watch_sources = ToEntries(access.watch_sources);
			RebuildSources(instance);
			blog(LOG_INFO, "nerla-livekit: %zu source(s) after refresh", instance->sources.size());
		}
	}
	obs_source_update_properties(instance->source);
}

// ---------------------------------------------------------------------------
// Room events and the source list

void RebuildSources(nerla_livekit *instance)
{
	if (!instance->room)
		return;

	std::vector<SourceEntry> rows = instance->watch_sources;
	for (const std::weak_ptr<livekit::RemoteParticipant> &weak : instance->room->remoteParticipants()) {
		std::shared_ptr<livekit::RemoteParticipant> participant = weak.lock();
		if (!participant)
			continue;
		const std::string identity = participant->identity();
		auto row = std::find_if(rows.begin(), rows.end(),
					[&](const SourceEntry &entry) { return entry.identity == identity; });
		if (row != rows.end()) {
			row->online = true;
			continue;
		}

		bool publishes_video = false;
		for (const auto &item : participant->trackPublications()) {
			if (item.second && item.second->kind() == livekit::TrackKind::KIND_VIDEO) {
				publishes_video = true;
				break;
			}
		}
		if (!publishes_video)
			continue;
		std::string name = participant->name();
		rows.push_back(SourceEntry{identity, name.empty() ? identity : std::move(name), true});
	}
	instance->sources = std::move(rows);
}

// A handler of a room that is not, or no longer, the instance's room leaves
// the instance alone: it may have waited for the lock while its room was
// detached or replaced, or run before a joining room was attached.
static void RebuildAndRefresh(nerla_livekit *instance, livekit::Room &room)
{
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		if (&room != instance->room.get())
			return;
		RebuildSources(instance);
		FollowChoice(instance, true);
	}
	obs_source_update_properties(instance->source);
}

void NerlaRoomDelegate::onParticipantConnected(livekit::Room &room, const livekit::ParticipantConnectedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onParticipantDisconnected(livekit::Room &room, const livekit::ParticipantDisconnectedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onTrackPublished(livekit::Room &room, const livekit::TrackPublishedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onTrackUnpublished(livekit::Room &room, const livekit::TrackUnpublishedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onRoomMetadataChanged(livekit::Room &room, const livekit::RoomMetadataChangedEvent &)
{
	RebuildAndRefresh(instance, room);
}

void NerlaRoomDelegate::onTrackSubscribed(livekit::Room &room, const livekit::TrackSubscribedEvent &event)
{
	const std::string track = event.publication ? event.publication->name() : "?";
	const std::string identity = event.participant ? event.participant->identity() : "?";
	blog(LOG_INFO, "nerla-livekit: subscribed to '%s' of '%s'", NerlaLoggedText(track).c_str(),
	     NerlaLoggedText(identity).c_str());
	std::lock_guard<std::mutex> lock(instance->mutex);
	// Binds only: a subscription still queued when the room's participants
	// are gone (an ended room) says nothing about anyone leaving.
	if (&room == instance->room.get())
		FollowChoice(instance, false);
}

void NerlaRoomDelegate::onTrackSubscriptionFailed(livekit::Room &, const livekit::TrackSubscriptionFailedEvent &event)
{
	const std::string identity = event.participant ? event.participant->identity() : "?";
	blog(LOG_ERROR, "nerla-livekit: subscription to %s of '%s' failed: %s",
	     NerlaLoggedText(event.track_sid).c_str(), NerlaLoggedText(identity).c_str(),
	     NerlaLoggedText(event.error).c_str());
}

void NerlaRoomDelegate::onDisconnected(livekit::Room &room, const livekit::DisconnectedEvent &)
{
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		// A handler of a room that was detached or replaced while it waited
		// for the lock must not mark the instance's current room disconnected.
		if (&room != instance->room.get())
			return;
		instance->connected.exchange(false);
		SetStatus(instance, obs_module_text("Nerla.Playout.Disconnected"), 2);
		blog(LOG_INFO, "nerla-livekit: room disconnected");
		// The binding stays until the next Connect, but the meeting is over:
		// no frozen last picture of the guest.
		obs_source_output_video(instance->source, nullptr);
	}
	obs_source_update_properties(instance->source);
}

// ---------------------------------------------------------------------------
// Binding and media

void Update(void *data, obs_data_t *settings)
{
	auto *instance = static_cast<nerla_livekit *>(data);
	std::lock_guard<std::mutex> lock(instance->mutex);
	// Read also while not connected, for the panel's list; bound only while
	// connected.
	const char *identity = obs_data_get_string(settings, "source_identity");
	instance->chosen_identity = identity;
	if (!instance->connected.load())
		return;
	if (instance->bound_identity == identity)
		return;
	BindSource(instance, identity);
}

// The first video and the first audio publication of a participant, in the
// order of their collection.
struct FirstTracks {
	std::string video;
	std::string audio;
};

static FirstTracks FirstTracksOf(const livekit::RemoteParticipant &participant)
{
	FirstTracks tracks;
	for (const auto &item : participant.trackPublications()) {
		const std::shared_ptr<livekit::RemoteTrackPublication> &publication = item.second;
		if (!publication)
			continue;
		if (publication->kind() == livekit::TrackKind::KIND_AUDIO && tracks.audio.empty())
			tracks.audio = publication->name();
		else if (publication->kind() == livekit::TrackKind::KIND_VIDEO && tracks.video.empty())
			tracks.video = publication->name();
	}
	return tracks;
}

void FollowChoice(nerla_livekit *instance, bool may_unbind)
{
	// A room the server ended keeps its binding until the next Connect.
	const std::string &chosen = instance->chosen_identity;
	if (!instance->room || !instance->connected.load() || chosen.empty())
		return;
	std::shared_ptr<livekit::RemoteParticipant> participant = instance->room->remoteParticipant(chosen).lock();
	if (!participant) {
		if (may_unbind && instance->bound_identity == chosen) {
			// No frozen picture of a guest who has gone; the choice stays, so
			// they are shown again when they come back.
			ClearBinding(instance);
			blog(LOG_INFO, "nerla-livekit: '%s' left the room, nothing shown",
			     NerlaLoggedText(chosen).c_str());
		}
		return;
	}
	const FirstTracks tracks = FirstTracksOf(*participant);
	if (instance->bound_identity == chosen && instance->bound_video_track == tracks.video &&
	    instance->bound_audio_track == tracks.audio)
		return;
	BindSource(instance, chosen);
}

void BindSource(nerla_livekit *instance, const std::string &identity_ref)
{
	// A copy: the caller's text may be one of the fields cleared below.
	const std::string identity = identity_ref;
	ClearBinding(instance);
	if (!instance->room || identity.empty())
		return;

	std::shared_ptr<livekit::RemoteParticipant> participant = instance->room->remoteParticipant(identity).lock();
	if (!participant) {
		blog(LOG_WARNING, "nerla-livekit: '%s' is not in the room yet, nothing bound",
		     NerlaLoggedText(identity).c_str());
		return;
	}

	FirstTracks tracks = FirstTracksOf(*participant);
	instance->bound_video_track = std::move(tracks.video);
	instance->bound_audio_track = std::move(tracks.audio);
	instance->bound_identity = identity;
	instance->audio_layout_warned.store(false);
	instance->video_size_warned.store(false);

	if (!instance->bound_video_track.empty()) {
		livekit::VideoStream::Options options;
		options.capacity = 3;
		options.format = livekit::VideoBufferType::RGBA;
		instance->room->setOnVideoFrameCallback(
			identity, instance->bound_video_track,
			[instance](const livekit::VideoFrame &frame, int64_t timestamp_us) {
				ForwardVideoFrame(instance, frame, timestamp_us);
			},
			options);
	}
	if (!instance->bound_audio_track.empty()) {
		instance->room->setOnAudioFrameCallback(
			identity, instance->bound_audio_track,
			[instance](const livekit::AudioFrame &frame) { ForwardAudioFrame(instance, frame); },
			livekit::AudioStream::Options());
	}
	blog(LOG_INFO, "nerla-livekit: bound '%s' (video '%s', audio '%s')", NerlaLoggedText(identity).c_str(),
	     NerlaLoggedText(instance->bound_video_track).c_str(),
	     NerlaLoggedText(instance->bound_audio_track).c_str());
}

void ForwardVideoFrame(nerla_livekit *instance, const livekit::VideoFrame &frame, int64_t timestamp_us)
{
	// OBS reads width x height x 4 bytes from the buffer; a frame that has
	// fewer (or no size) would make it read past the end.
	const int width = frame.width();
	const int height = frame.height();
	if (width <= 0 || height <= 0 ||
	    frame.dataSize() / 4 / static_cast<size_t>(width) < static_cast<size_t>(height)) {
		instance->rejected_frames.fetch_add(1);
		if (!instance->video_size_warned.exchange(true))
			blog(LOG_WARNING, "nerla-livekit: video frame of %dx%d with %zu bytes not shown", width, height,
			     frame.dataSize());
		return;
	}

	struct obs_source_frame out = {};
	out.data[0] = const_cast<uint8_t *>(frame.data());
	out.linesize[0] = static_cast<uint32_t>(frame.width()) * 4;
	out.width = static_cast<uint32_t>(frame.width());
	out.height = static_cast<uint32_t>(frame.height());
	out.timestamp = static_cast<uint64_t>(timestamp_us) * 1000;
	out.format = VIDEO_FORMAT_RGBA;
	obs_source_output_video(instance->source, &out);

	instance->video_frames.fetch_add(1);
	instance->last_width.store(static_cast<uint32_t>(frame.width()));
	instance->last_height.store(static_cast<uint32_t>(frame.height()));

	// The window's start is read before the clock, so that two frames that
	// both find the window over have read the same start.
	uint64_t start = instance->stats_last_ns.load();
	const uint64_t now = os_gettime_ns();
	if (start == 0) {
		instance->stats_last_ns.store(now);
		return;
	}
	const int64_t elapsed = static_cast<int64_t>(now - start);
	if (elapsed < 1000000000)
		return;
	if (!instance->stats_last_ns.compare_exchange_strong(start, now))
		return;
	const uint64_t video = instance->video_frames.exchange(0);
	const uint64_t audio = instance->audio_frames.exchange(0);
	const double seconds = static_cast<double>(elapsed) / 1000000000.0;
	blog(LOG_INFO, "nerla-livekit: %.1f video/s (%ux%u), %.1f audio/s", static_cast<double>(video) / seconds,
	     instance->last_width.load(), instance->last_height.load(), static_cast<double>(audio) / seconds);
}

// Speaker layouts OBS has for a channel count; below two is mono.
static enum speaker_layout SpeakersFor(int channels)
{
	switch (channels) {
	case 2:
		return SPEAKERS_STEREO;
	case 3:
		return SPEAKERS_2POINT1;
	case 4:
		return SPEAKERS_4POINT0;
	case 5:
		return SPEAKERS_4POINT1;
	case 6:
		return SPEAKERS_5POINT1;
	case 8:
		return SPEAKERS_7POINT1;
	default:
		return channels < 2 ? SPEAKERS_MONO : SPEAKERS_UNKNOWN;
	}
}

void ForwardAudioFrame(nerla_livekit *instance, const livekit::AudioFrame &frame)
{
	const enum speaker_layout speakers = SpeakersFor(frame.numChannels());
	if (speakers == SPEAKERS_UNKNOWN) {
		// OBS would read the samples with another channel count's layout.
		if (!instance->audio_layout_warned.exchange(true))
			blog(LOG_WARNING, "nerla-livekit: audio with %d channels has no speaker layout, not shown",
			     frame.numChannels());
		return;
	}

	struct obs_source_audio audio = {};
	audio.data[0] = reinterpret_cast<const uint8_t *>(frame.data().data());
	audio.frames = static_cast<uint32_t>(frame.samplesPerChannel());
	audio.speakers = speakers;
	audio.format = AUDIO_FORMAT_16BIT;
	audio.samples_per_sec = static_cast<uint32_t>(frame.sampleRate());
	audio.timestamp = os_gettime_ns();
	obs_source_output_audio(instance->source, &audio);
	instance->audio_frames.fetch_add(1);
}
