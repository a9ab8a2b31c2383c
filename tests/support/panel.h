// A source's properties as the user meets them in OBS's dialog, read and
// pressed through libobs alone, and the "connected" procedure as scripts and
// obs-websocket call it: the one way every test layer drives a source of the
// module, whichever build of it the host loaded.
#pragma once

#include <obs.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// The properties as the dialog shows them now; a property the module left out
// reads as empty and disabled.
Panel Read(obs_source_t *source);

// Presses a button of props as OBS's dialog does; true when the module
// started work (the callback asked for the dialog to be rebuilt).
bool Press(obs_properties_t *props, obs_source_t *source, const char *button);

// Like the host's UI thread, handles the UI tasks queued so far, then
// presses the button on a fresh properties object of the source.
bool Click(obs_source_t *source, const char *button);

// What the source's "connected" procedure answers. The answer is preset to
// true, so that a procedure that does not set it cannot pass for "not
// connected".
struct ConnectedAnswer {
	bool answered = false; // the procedure is there
	bool connected = false;
};
ConnectedAnswer AskConnected(obs_source_t *source);
// Connected by the procedure's answer; false without one.
bool Connected(obs_source_t *source);

// Polls cond until it holds or the timeout passes, handling the UI tasks the
// module queues meanwhile, as OBS's UI thread would.
bool WaitWithUi(const std::function<bool()> &cond, std::chrono::milliseconds timeout);
