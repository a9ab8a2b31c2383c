// A libobs host for one benchmark run.
#pragma once

#include "obs-test-host.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Null, with the run skipped, when libobs does not start (with video: no X
// display or no OpenGL). Such a host is deliberately left alive: libobs 29
// crashes in obs_shutdown after a failed video reset, and the runs after it
// then find libobs still there and skip too.
inline std::unique_ptr<ObsTestHost> StartHost(benchmark::State &state, bool video)
{
	auto host = std::make_unique<ObsTestHost>(ObsTestHost::Options{video, false});
	if (host->started())
		return host;
	for (const std::string &line : host->Lines())
		std::fprintf(stderr, "%s\n", line.c_str());
	state.SkipWithError(video ? "libobs did not start with video (no X display or no OpenGL)"
				  : "libobs did not start");
	host.release();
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

// Of a copy: the caller's samples keep their order.
inline double MedianOf(std::vector<double> values)
{
	if (values.empty())
		return 0.0;
	const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
	std::nth_element(values.begin(), middle, values.end());
	return *middle;
}
