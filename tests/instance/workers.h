// The connection road's fixture, shared by the worker tests and the
// settings-update test.
#pragma once

#include "fixture.h"

using livekit::TrackKind;

// The panel's buttons and list in each connection state, as OBS shows them.
enum class PanelState { Disconnected, Connecting, Connected, Disconnecting };

inline void ExpectPanelState(const Panel &panel, PanelState state)
{
	const bool connected = state == PanelState::Connected;
	const char *text = "Nerla.Playout.Connect";
	if (state == PanelState::Connecting)
		text = "Nerla.Playout.Cancel";
	else if (state == PanelState::Disconnecting)
		text = "Nerla.Playout.Disconnecting";
	else if (connected)
		text = "Nerla.Playout.Disconnect";
	EXPECT_EQ(panel.button, connected ? "disconnect" : "connect");
	EXPECT_EQ(panel.button_text, text);
	EXPECT_EQ(panel.button_enabled, state != PanelState::Disconnecting);
	EXPECT_EQ(panel.list_enabled, connected);
	EXPECT_EQ(panel.refresh_enabled, connected);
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
	// One more meeting, served from now on.
	void ServeMeeting(const std::string &code, const std::string &url, nerla_dev::Behaviour behaviour,
			  int delay_ms = 0)
	{
		AddMeeting(code, url, behaviour, delay_ms);
		RestartService();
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
	// Configures the source for the meeting, presses Connect and waits until
	// it has joined and settled.
	void ConnectAndSettle(obs_source_t *source, const std::string &code)
	{
		Configure(source, code);
		ASSERT_TRUE(Click(source, "connect"));
		ASSERT_TRUE(JoinedAndSettled(source));
	}
	// The default room, delayed as asked, with Populate's participants.
	void MakePopulatedRoom(const std::vector<NerlaWatchSource> &offered,
			       std::chrono::milliseconds join_delay = std::chrono::milliseconds(0),
			       std::chrono::milliseconds leave_delay = std::chrono::milliseconds(0))
	{
		MakeRoom(offered);
		if (join_delay.count() || leave_delay.count())
			DelayRoom(join_delay, leave_delay);
		Populate();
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
	std::vector<NerlaWatchSource> Offered()
	{
		return {{"absent", "Absent Guest", false}, {"host", "Host (service)", false}};
	}
};
