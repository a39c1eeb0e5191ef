/*
 * Resolves "Root.Component" references once their root is registered. Roots sit in GRoots and
 * pending references in GFixups. AddGlobalFixup assigns at once or queues, GlobalFixupReferences
 * retries the queue, and RemoveGlobalFixups drops a holder's entries. One recursive lock guards
 * both lists, and assignments run under it, so an assignment may call back into these functions on
 * the same thread.
 */
#include "platform/core/Fixups.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct TRoot {
    TComponent* Component;
    TFindComponentFunc Find;
};

struct TFixup {
    TComponent* Holder;
    std::string Root;
    std::string Name;
    std::function<void(TComponent*)> Assign;
};

std::recursive_mutex GLock;
std::vector<TRoot> GRoots;
std::vector<TFixup> GFixups;

// The root's current Name() is matched ignoring case, and the earliest-registered match wins. The
// pointer is good only while the lock is held and GRoots is unchanged.
TRoot* FindRoot(const std::string& aName) {
    for (TRoot& r : GRoots)
        if (SameText(r.Component->Name(), aName))
            return &r;
    return nullptr;
}

TComponent* Resolve(const TFixup& f) {
    TRoot* r = FindRoot(f.Root);
    if (!r)
        return nullptr;
    // A root's own lookup function, when given, is used instead of FindComponent.
    return r->Find ? r->Find(f.Name) : r->Component->FindComponent(f.Name);
}

} // namespace

void RegisterGlobalComponent(TComponent* aRoot, TFindComponentFunc aFind) {
    if (!aRoot)
        return;
    std::lock_guard<std::recursive_mutex> g(GLock);
    // Re-registering a root drops its old entry first, so it is listed once with the newest
    // lookup. This locks GLock a second time on the same thread, which is why the mutex is
    // recursive.
    UnregisterGlobalComponent(aRoot);
    GRoots.push_back({aRoot, std::move(aFind)});
}

void UnregisterGlobalComponent(TComponent* aRoot) noexcept {
    std::lock_guard<std::recursive_mutex> g(GLock);
    GRoots.erase(std::remove_if(GRoots.begin(), GRoots.end(),
                                [&](const TRoot& r) { return r.Component == aRoot; }),
                 GRoots.end());
}

TComponent* FindGlobalComponent(const std::string& aName) {
    std::lock_guard<std::recursive_mutex> g(GLock);
    TRoot* r = FindRoot(aName);
    return r ? r->Component : nullptr;
}

void AddGlobalFixup(TComponent* aHolder, const std::string& aPath,
                    std::function<void(TComponent*)> aAssign) {
    // Splits at the first dot: "Form1.Log1" gives root "Form1" and name "Log1", "a.b.c" gives name
    // "b.c", and a path without a dot gives an empty name.
    const size_t dot = aPath.find('.');
    TFixup f{aHolder, aPath.substr(0, dot),
             dot == std::string::npos ? std::string() : aPath.substr(dot + 1), std::move(aAssign)};
    std::lock_guard<std::recursive_mutex> g(GLock);
    if (TComponent* c = Resolve(f)) {
        f.Assign(c);
        return;
    }
    GFixups.push_back(std::move(f));
}

void RemoveGlobalFixups(TComponent* aHolder) noexcept {
    std::lock_guard<std::recursive_mutex> g(GLock);
    GFixups.erase(std::remove_if(GFixups.begin(), GFixups.end(),
                                 [&](const TFixup& f) { return f.Holder == aHolder; }),
                  GFixups.end());
}

void GlobalFixupReferences() {
    std::lock_guard<std::recursive_mutex> g(GLock);
    // Taken out before the assignment runs, so an assignment may add references of its own.
    for (size_t i = 0; i < GFixups.size();) {
        if (TComponent* c = Resolve(GFixups[i])) {
            TFixup f = std::move(GFixups[i]);
            // i is not advanced, because the next entry has moved into place i.
            GFixups.erase(GFixups.begin() + static_cast<std::ptrdiff_t>(i));
            f.Assign(c);
        } else {
            ++i;
        }
    }
}

int PendingGlobalFixups(const TComponent* aHolder) {
    std::lock_guard<std::recursive_mutex> g(GLock);
    return static_cast<int>(std::count_if(GFixups.begin(), GFixups.end(), [&](const TFixup& f) {
        // A null aHolder counts the pending references of every holder.
        return !aHolder || f.Holder == aHolder;
    }));
}
