#include "nerla-log.h"

#include <cstdarg>
#include <mutex>

void NerlaLog(int level, const char *format, ...)
{
	static std::mutex one_line_at_a_time;
	std::lock_guard<std::mutex> lock(one_line_at_a_time);
	va_list args;
	va_start(args, format);
	blogva(level, format, args);
	va_end(args);
}
