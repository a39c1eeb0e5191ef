// What the benchmark programs share: their runs interleaved by default.
#pragma once

#include <vector>

#include <benchmark/benchmark.h>

// Initializes the library with random interleaving on, so that a drift of a shared machine
// hits every benchmark alike; a later argument can still turn it off. False when an
// argument is not understood (the library has said so).
inline bool InitializeInterleaved(int& argc, char**& argv) {
    static std::vector<char*> args;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}
