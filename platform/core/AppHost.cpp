#include "platform/core/AppHost.h"

#include <atomic>
#include <cstdio>

#include "platform/core/SysUtils.h"

namespace {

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
    try {
        std::rethrow_exception(aError);
    } catch (const EAbort&) {
        // The silent abort is no error to report.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception\n");
    }
}
