// The module's log lines: each goes through blog, after the module's name.
#pragma once

#include <util/base.h>

#include <cstdarg>

// OBS 29 writes its log file from the calling thread without a lock, so two
// lines logged at once by two threads can lose one of them; the module's own
// lines, and LiveKit's through its log writer, are therefore written one at a
// time.
void NerlaLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void NerlaLogva(int level, const char *format, va_list args);

#define NERLA_LOG(level, format, ...) NerlaLog(level, "nerla-livekit: " format, ##__VA_ARGS__)
