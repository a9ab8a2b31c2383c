// The module's log lines: each goes through blog, after the module's name.
#pragma once

#include <util/base.h>

#define NERLA_LOG(level, format, ...) blog(level, "nerla-livekit: " format, ##__VA_ARGS__)
