/*
 * Keeps the command line as one list guarded by a mutex, so parameters can be read from any thread
 * while SetCommandLine or SetParams replaces the whole list at once. Parameter 0 is always
 * present, so ParamCount is the list size minus one.
 */
#include "platform/core/CommandLine.h"

#include <climits>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex gLock;
// Starts with only an empty parameter 0, so ParamCount is 0 before anything is set.
std::vector<std::string> gParams{""};
} // namespace

int ParamCount() {
    std::lock_guard<std::mutex> lock(gLock);
    return static_cast<int>(gParams.size()) - 1;
}

std::string ParamStr(int aIndex) {
    std::lock_guard<std::mutex> lock(gLock);
    if (aIndex < 0 || aIndex >= static_cast<int>(gParams.size()))
        return {};
    return gParams[static_cast<size_t>(aIndex)];
}

void SetCommandLine(int argc, char** argv) {
    std::vector<std::string> params;
    char buf[PATH_MAX];
    // readlink does not add a terminator, so the returned length n builds the string; when it
    // fails, argv[0] (or an empty string) becomes parameter 0.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    params.emplace_back(n > 0 ? std::string(buf, static_cast<size_t>(n))
                              : (argc > 0 && argv[0] ? argv[0] : ""));
    for (int i = 1; i < argc; ++i)
        if (argv[i] && argv[i][0] != '\0')
            params.emplace_back(argv[i]);
    SetParams(params);
}

void SetParams(const std::vector<std::string>& aParams) {
    std::vector<std::string> params;
    params.push_back(aParams.empty() ? std::string() : aParams[0]);
    for (size_t i = 1; i < aParams.size(); ++i)
        if (!aParams[i].empty())
            params.push_back(aParams[i]);
    // The new list is built before the lock is taken; only the swap is guarded.
    std::lock_guard<std::mutex> lock(gLock);
    gParams = std::move(params);
}
