// The libobs host of a benchmark program: one for the whole process, with
// the module and the reference source registered.
#pragma once

#include "nerla-instance.h"
#include "obs-test-host.h"
#include "reference-source.h"

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Null, with the run skipped, when libobs does not start (no X display or
// no OpenGL). libobs starts once, with video, and stays until the process
// ends: started again and again in one process, it now and then fails to
// open the X display, and it crashes in obs_shutdown after a failed video
// reset. Every run must release what it created.
inline ObsTestHost *StartHost(benchmark::State &state)
{
	static ObsTestHost *host = [] {
		auto *started = new ObsTestHost(ObsTestHost::Options{true, false});
		if (started->started()) {
			obs_module_load();
			RegisterReferenceSource();
		} else {
			std::fputs(started->Log().c_str(), stderr);
		}
		return started;
	}();
	if (host->started())
		return host;
	SkipBenchmark(state, "libobs did not start with video (no X display or no OpenGL)");
	return nullptr;
}

// Spread over repetitions (--benchmark_repetitions), beside the mean and
// median Google Benchmark reports.
inline double MinOf(const std::vector<double> &values)
{
	return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

inline double MaxOf(const std::vector<double> &values)
{
	return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// Times the benchmark itself reports (UseManualTime), with their spread over
// repetitions beside Google Benchmark's mean and median.
inline void ManualTimeWithSpread(benchmark::internal::Benchmark *b)
{
	b->UseManualTime()->ComputeStatistics("min", MinOf)->ComputeStatistics("max", MaxOf);
}

// Of a copy: the caller's samples keep their order.
inline double MedianOf(std::vector<double> values)
{
	if (values.empty())
		return 0.0;
	const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
	std::nth_element(values.begin(), middle, values.end());
	return *middle;
}
