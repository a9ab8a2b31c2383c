// The process's own figures from /proc, for the measurements that report
// what a run cost the whole process.
#pragma once

struct ProcSample {
	long rss_kb = 0;
	int threads = 0;
	double cpu_s = 0; // user and system time of the whole process
};
ProcSample SampleProcess();

// User and system time of the whole process so far, in seconds.
double ProcessCpuSeconds();
