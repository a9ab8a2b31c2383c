/*
 * Both functions end in blogva under one shared lock; the variadic one only packs its arguments.
 */
#include "nerla-log.h"

#include <cstdarg>
#include <mutex>

void NerlaLogva(int level, const char *format, va_list args)
{
	// Not recursive, so a log handler must not log through here again.
	static std::mutex one_line_at_a_time;
	std::lock_guard<std::mutex> lock(one_line_at_a_time);
	blogva(level, format, args);
}

void NerlaLog(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	NerlaLogva(level, format, args);
	va_end(args);
}
