/*
 * Drives a source through its libobs properties and its procedure handler, with no use of the
 * module's own types. Read and Click each build a properties object, copy from it or act on it,
 * and destroy it again, so no property pointer outlives the call. Click and WaitWithUi run the
 * queued UI tasks on the calling thread, which thereby plays the UI thread.
 */
#include "panel.h"

#include "obs-test-host.h"

#include <thread>

namespace {

// A std::string may not be built from a null pointer, so a null text from libobs reads as empty.
std::string Text(const char *text)
{
	return text ? text : "";
}

} // namespace

Panel Read(obs_source_t *source)
{
	Panel panel;
	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *button = obs_properties_get(props, "connect");
	// The two names are alternatives; with neither present, panel.button stays empty.
	if (!button)
		button = obs_properties_get(props, "disconnect");
	if (button) {
		panel.button = obs_property_name(button);
		panel.button_text = Text(obs_property_description(button));
		panel.button_enabled = obs_property_enabled(button);
	}
	if (obs_property_t *status = obs_properties_get(props, "status")) {
		panel.status = Text(obs_property_long_description(status));
		panel.status_kind = static_cast<int>(obs_property_text_info_type(status));
	}
	if (obs_property_t *list = obs_properties_get(props, "source_identity")) {
		panel.list_enabled = obs_property_enabled(list);
		for (size_t i = 0; i < obs_property_list_item_count(list); i++)
			panel.items.emplace_back(Text(obs_property_list_item_name(list, i)),
						 Text(obs_property_list_item_string(list, i)));
	}
	if (obs_property_t *refresh = obs_properties_get(props, "refresh")) {
		panel.refresh_enabled = obs_property_enabled(refresh);
		panel.refresh_text = Text(obs_property_description(refresh));
	}
	obs_properties_destroy(props);
	return panel;
}

bool Press(obs_properties_t *props, obs_source_t *source, const char *button)
{
	obs_property_t *p = obs_properties_get(props, button);
	return p && obs_property_button_clicked(p, source);
}

bool Click(obs_source_t *source, const char *button)
{
	ObsTestHost::RunUiTasks();
	obs_properties_t *props = obs_source_properties(source);
	const bool started = Press(props, source, button);
	obs_properties_destroy(props);
	return started;
}

ConnectedAnswer AskConnected(obs_source_t *source)
{
	ConnectedAnswer answer;
	calldata_t cd;
	calldata_init(&cd);
	// The preset survives when the call finds no procedure: connected is then true with answered
	// false, which is why Connected tests both.
	calldata_set_bool(&cd, "connected", true);
	answer.answered = proc_handler_call(obs_source_get_proc_handler(source), "connected", &cd);
	answer.connected = calldata_bool(&cd, "connected");
	calldata_free(&cd);
	return answer;
}

bool Connected(obs_source_t *source)
{
	const ConnectedAnswer answer = AskConnected(source);
	return answer.answered && answer.connected;
}

bool WaitWithUi(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		// Tasks run before cond, so cond sees their effects, and both happen at least once even
		// with a zero timeout.
		ObsTestHost::RunUiTasks();
		if (cond())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}
