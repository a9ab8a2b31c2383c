/*
 * Reads the process's own memory, thread and processor figures from /proc; a figure whose file
 * cannot be read stays at zero.
 */
#include "process-figures.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

ProcSample SampleProcess()
{
	ProcSample sample;
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		// The number follows the six characters of the tag; stol skips the blanks before it and
		// stops at the unit after it.
		if (line.rfind("VmRSS:", 0) == 0)
			sample.rss_kb = std::stol(line.substr(6));
		else if (line.rfind("Threads:", 0) == 0)
			sample.threads = std::stoi(line.substr(8));
	}
	sample.cpu_s = ProcessCpuSeconds();
	return sample;
}

double ProcessCpuSeconds()
{
	// Fields 14 and 15 of /proc/PID/stat, after the command's closing
	// parenthesis (the command may hold spaces).
	std::ifstream stat("/proc/self/stat");
	std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	// The last parenthesis is taken because the command itself may contain one.
	const size_t close = text.rfind(')');
	if (close == std::string::npos)
		return 0;
	std::istringstream rest(text.substr(close + 2));
	std::string field;
	unsigned long long utime = 0, stime = 0;
	// After the parenthesis come fields 3 (state) onwards.
	for (int i = 3; i <= 15 && rest >> field; i++) {
		if (i == 14)
			utime = std::stoull(field);
		else if (i == 15)
			stime = std::stoull(field);
	}
	// Both figures are in clock ticks: at 100 ticks a second, 250 + 50 give 3.0 s.
	return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
