// The properties panel: the meeting fields, Connect/Disconnect, the status
// line, the source list and its refresh button. Its callbacks run on OBS's
// UI thread and never wait for the network, a join or a worker.
#pragma once

#include <obs-module.h>

struct nerla_livekit;

// The source type's get_properties callback.
obs_properties_t *NerlaGetProperties(void *data);

// Asks OBS to refresh an open panel when what it shows has changed since the
// panel was last refreshed or clicked. Called without the lock, after a
// change made under it.
void NerlaRefreshPanel(nerla_livekit *instance);
