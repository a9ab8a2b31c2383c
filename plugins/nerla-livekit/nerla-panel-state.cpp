#include "nerla-panel-state.h"
#include "nerla-text.h"

#include <obs.hpp>

#include <algorithm>

// The list's rows: an empty one, the sources, and a saved choice that is not
// among them. OBS's list writes its first row back into the settings when
// their value is not one of its rows, which would drop a saved choice while
// the participant is away or the source not connected.
NerlaShownPanel NerlaPanelView(const nerla_livekit *instance)
{
	NerlaShownPanel view;
	view.connected = instance->connected.load();
	view.leave = view.connected || instance->rejoining;
	// A join can be cancelled; a leave runs to its end.
	view.busy = instance->disconnecting;
	view.button_key = "Nerla.Playout.Connect";
	if (instance->connecting)
		view.button_key = "Nerla.Playout.Cancel";
	else if (instance->disconnecting)
		view.button_key = "Nerla.Playout.Disconnecting";
	else if (view.leave)
		view.button_key = "Nerla.Playout.Disconnect";
	view.status_text = instance->status_text;
	view.status_kind = instance->status_kind;

	view.rows.emplace_back("", "");
	const char *offline = obs_module_text("Nerla.Playout.Offline");
	for (const SourceEntry &entry : instance->sources) {
		const std::string shown = NerlaShownText(entry.label);
		view.rows.emplace_back(entry.online ? shown : shown + " " + offline, entry.identity);
	}
	const std::string &chosen = instance->chosen_identity;
	if (!chosen.empty() && std::none_of(instance->sources.begin(), instance->sources.end(),
					    [&](const SourceEntry &entry) { return entry.identity == chosen; }))
		view.rows.emplace_back(NerlaShownText(chosen) + " " + offline, chosen);
	return view;
}

void NerlaRefreshPanel(nerla_livekit *instance)
{
	OBSSourceAutoRelease source;
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		NerlaShownPanel view = NerlaPanelView(instance);
		if (view == instance->shown_panel)
			return;
		instance->shown_panel = std::move(view);
		source = obs_weak_source_get_source(instance->weak_source);
	}
	if (source)
		obs_source_update_properties(source);
}
