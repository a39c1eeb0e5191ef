/*
 * Holds the one installed application host in an atomic pointer and sends title requests and
 * escaped exceptions to it. Without a host the title is empty, and an exception's text from
 * ExceptionMessage is printed to the standard error stream.
 */
#include "platform/core/AppHost.h"

#include <atomic>
#include <cstdio>

#include "platform/core/SysUtils.h"

namespace {

// Atomic, so a host installed on one thread is read whole by callers on any other.
std::atomic<TApplicationHost*> GHost{nullptr};

} // namespace

void SetApplicationHost(TApplicationHost* aHost) noexcept {
    GHost.store(aHost);
}

std::string ApplicationTitle() {
    TApplicationHost* host = GHost.load();
    return host ? host->Title() : std::string();
}

void HandleApplicationException(std::exception_ptr aError) noexcept {
    if (!aError)
        return;
    if (TApplicationHost* host = GHost.load()) {
        host->HandleException(aError);
        return;
    }
    // Building or printing the text may throw, and this function is noexcept, so anything thrown
    // here is swallowed.
    try {
        if (const auto text = ExceptionMessage(aError))
            std::fprintf(stderr, "%s\n", text->c_str());
    } catch (...) {
        // Reporting must not fail its caller.
    }
}

std::optional<std::string> ExceptionMessage(std::exception_ptr aError) {
    if (!aError)
        return std::nullopt;
    try {
        // Rethrowing is the only way to learn the stored exception's type. EAbort is caught first
        // so it is never reported, whatever it derives from.
        std::rethrow_exception(aError);
    } catch (const EAbort&) {
        // The silent abort is no error to report.
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("Unknown exception");
    }
}
