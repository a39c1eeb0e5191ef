// What the benchmark programs share: their runs interleaved by default, the medians of the
// repetitions for their summaries, and the process's resident size.
#pragma once

#include <fstream>
#include <map>
#include <string>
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

// Keeps the median of every benchmark's repetitions, by its name ("/" and the thread count
// added), and the counters of the benchmarks that run once, for the programs' summaries.
class TMedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Run> Median;
    std::map<std::string, benchmark::UserCounters> Once;

    // The median real time per iteration in ns, or 0 when the benchmark did not run.
    double Time(const std::string& aName, int aThreads = 1) const {
        auto it = Median.find(Key(aName, aThreads));
        return it == Median.end() ? 0 : it->second.GetAdjustedRealTime();
    }
    // A counter of the median (such as "items_per_second"), or 0.
    double Counter(const std::string& aName, const std::string& aCounter, int aThreads = 1) const {
        auto it = Median.find(Key(aName, aThreads));
        if (it == Median.end())
            return 0;
        auto c = it->second.counters.find(aCounter);
        return c == it->second.counters.end() ? 0 : c->second.value;
    }

    void ReportRuns(const std::vector<Run>& aRuns) override {
        for (const Run& r : aRuns) {
            const std::string key = Key(r.run_name.function_name, static_cast<int>(r.threads));
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                Median[key] = r;
            else if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
                Once[key] = r.counters;
        }
        ConsoleReporter::ReportRuns(aRuns);
    }

private:
    static std::string Key(const std::string& aName, int aThreads) {
        return aName + "/" + std::to_string(aThreads);
    }
};

// Resident set size of this process in MB (0 when it cannot be read).
inline double ResidentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
