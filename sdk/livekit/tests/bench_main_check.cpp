// The benchmarks' main tells a fault and a skip from a run that worked.
#include <benchmark/benchmark.h>

#include "bench_main.h"

namespace {

void Works(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(Works);

void Fails(benchmark::State &state)
{
	state.SkipWithError("join failed");
	for (auto _ : state) {
	}
}
BENCHMARK(Fails);

void CannotRunHere(benchmark::State &state)
{
	SkipBenchmark(state, "no display");
	for (auto _ : state) {
	}
}
BENCHMARK(CannotRunHere);

} // namespace

NERLA_BENCHMARK_MAIN()
