// The benchmarks' main. Google Benchmark's own exits 0 after SkipWithError,
// so a benchmark that failed would pass its ctest: this one exits 1 when any
// benchmark reported an error or none ran, and kBenchSkipped (the tests'
// SKIP_RETURN_CODE) when one could not run on this machine at all.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

constexpr int kBenchSkipped = 77;

namespace bench_main {

constexpr const char kSkipPrefix[] = "skipped: ";

// Keeps the console's report and notes how each run ended.
class Verdict : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &run : runs) {
			if (!run.error_occurred)
				continue;
			if (run.error_message.rfind(kSkipPrefix, 0) == 0)
				skipped = true;
			else
				failed = true;
		}
		ConsoleReporter::ReportRuns(runs);
	}

	bool failed = false;
	bool skipped = false;
};

inline int Main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	Verdict verdict;
	const size_t ran = benchmark::RunSpecifiedBenchmarks(&verdict);
	benchmark::Shutdown();
	if (verdict.failed || ran == 0)
		return 1;
	return verdict.skipped ? kBenchSkipped : 0;
}

} // namespace bench_main

// What this machine cannot run (no display, no OpenGL): a skip, not a fault.
inline void SkipBenchmark(benchmark::State &state, const std::string &why)
{
	state.SkipWithError((bench_main::kSkipPrefix + why).c_str());
}

#define NERLA_BENCHMARK_MAIN()                                                                                         \
	int main(int argc, char **argv)                                                                                \
	{                                                                                                              \
		return bench_main::Main(argc, argv);                                                                   \
	}
