// Panel access and the connection road's fixture, shared by the worker
// tests and the settings-update test.
#pragma once

#include "fixture.h"

using livekit::TrackKind;

struct Panel {
	std::string button; // "connect" or "disconnect"
	std::string button_text;
	bool button_enabled = false;
	std::string status;
	int status_kind = -1;
	bool list_enabled = false;
	std::vector<std::pair<std::string, std::string>> items; // name, value
	bool refresh_enabled = false;
	std::string refresh_text;
};

inline Panel Read(obs_source_t *source)
{
	Panel panel;
	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *button = obs_properties_get(props, "connect");
	if (!button)
		button = obs_properties_get(props, "disconnect");
	if (button) {
		panel.button = obs_property_name(button);
		panel.button_text = obs_property_description(button);
		panel.button_enabled = obs_property_enabled(button);
	}
	obs_property_t *status = obs_properties_get(props, "status");
	panel.status = obs_property_long_description(status);
	panel.status_kind = static_cast<int>(obs_property_text_info_type(status));
	obs_property_t *list = obs_properties_get(props, "source_identity");
	panel.list_enabled = obs_property_enabled(list);
	for (size_t i = 0; i < obs_property_list_item_count(list); i++)
		panel.items.emplace_back(obs_property_list_item_name(list, i), obs_property_list_item_string(list, i));
	obs_property_t *refresh = obs_properties_get(props, "refresh");
	panel.refresh_enabled = obs_property_enabled(refresh);
	panel.refresh_text = obs_property_description(refresh);
	obs_properties_destroy(props);
	return panel;
}

// Like the host's UI thread, handles the UI tasks queued so far before it
// handles the click.
inline bool Click(obs_source_t *source, const char *button)
{
	ObsTestHost::RunUiTasks();
	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *p = obs_properties_get(props, button);
	const bool started = p && obs_property_button_clicked(p, source);
	obs_properties_destroy(props);
	return started;
}

// The panel's buttons and list in each connection state, as OBS shows them.
enum class PanelState { Disconnected, Connecting, Connected, Disconnecting };

inline void ExpectPanelState(const Panel &panel, PanelState state)
{
	const bool connected = state == PanelState::Connected;
	const char *text = "Nerla.Playout.Connect";
	if (state == PanelState::Connecting)
		text = "Nerla.Playout.Connecting";
	else if (state == PanelState::Disconnecting)
		text = "Nerla.Playout.Disconnecting";
	else if (connected)
		text = "Nerla.Playout.Disconnect";
	EXPECT_EQ(panel.button, connected ? "disconnect" : "connect");
	EXPECT_EQ(panel.button_text, text);
	EXPECT_EQ(panel.button_enabled, state == PanelState::Disconnected || connected);
	EXPECT_EQ(panel.list_enabled, connected);
	EXPECT_EQ(panel.refresh_enabled, connected);
}

inline bool Connected(obs_source_t *source)
{
	calldata_t cd;
	calldata_init(&cd);
	proc_handler_call(obs_source_get_proc_handler(source), "connected", &cd);
	const bool connected = calldata_bool(&cd, "connected");
	calldata_free(&cd);
	return connected;
}

class WorkersTest : public InstanceTest {
protected:
	// Meetings: "abc" the default room; others added per test.
	void AddMeeting(const std::string &code, const std::string &url, nerla_dev::Behaviour behaviour,
			int delay_ms = 0)
	{
		nerla_dev::Meeting meeting = meetings.front();
		meeting.code = code;
		meeting.ws_url = url;
		meeting.behaviour = behaviour;
		meeting.delay_ms = delay_ms;
		meetings.push_back(meeting);
	}
	void RestartService()
	{
		const int port = service->port();
		service->Stop();
		service = std::make_unique<nerla_dev::DevService>(meetings);
		ASSERT_EQ(service->Start(port), port);
	}
	void Configure(obs_source_t *source, const std::string &code)
	{
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		obs_data_set_string(settings, "meeting_link", Link(code).c_str());
		obs_data_set_string(settings, "participant_name", "  Producer  ");
	}
	// Runs the module's UI tasks first, as the host's UI thread would have.
	std::string Setting(obs_source_t *source, const char *key)
	{
		host->RunUiTasks();
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		return obs_data_get_string(settings, key);
	}
	void Populate()
	{
		room->addParticipant("host", "Host");
		room->publishTrack("host", TrackKind::KIND_VIDEO, "cam");
		room->publishTrack("host", TrackKind::KIND_AUDIO, "mic");
		room->startTestPattern("host", "cam", 64, 36, 30);
		room->addParticipant("cam2", "Second Camera");
		room->publishTrack("cam2", TrackKind::KIND_VIDEO, "cam");
		room->addParticipant("voice", "Voice");
		room->publishTrack("voice", TrackKind::KIND_AUDIO, "mic");
	}
	// Connected, and the connect run over: its busy flag is cleared last.
	bool JoinedAndSettled(obs_source_t *source)
	{
		nerla_livekit *instance = InstanceOf(source);
		return WaitUntil([&] {
			std::lock_guard<std::mutex> lock(instance->mutex);
			return instance->connected.load() && !instance->connecting;
		});
	}
	std::vector<NerlaWatchSource> Offered()
	{
		return {{"absent", "Absent Guest", false}, {"host", "Host (service)", false}};
	}
};
