// The entry point of every benchmark program.

#include <benchmark/benchmark.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    // A benchmark must never reach a serial line of the machine it runs on.
    ::setenv("CORVANE_SYSTEM_PORTS", "off", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
