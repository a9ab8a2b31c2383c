// The properties panel: the meeting fields, Connect/Disconnect, the status
// line, the source list and its refresh button. Its callbacks run on OBS's
// UI thread and never wait for the network, a join or a worker.
#pragma once

#include <obs-module.h>

struct nerla_livekit;

// The source type's get_properties callback.
obs_properties_t *NerlaGetProperties(void *data);
