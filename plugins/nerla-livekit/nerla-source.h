// The source type OBS lists as "Nerla Meeting Participant": one instance
// record per source.
#pragma once

#include <obs-module.h>

extern const struct obs_source_info nerla_livekit_source_info;
