// References from one form or data module to a component of another ("KAVUForm.Log1"),
// kept by name until the target's root component has loaded.
#pragma once

#include <functional>
#include <string>

#include "platform/core/Classes.h"

// Finds a component of a root by name; null when there is none.
using TFindComponentFunc = std::function<TComponent*(const std::string& aName)>;

// A root (a form or data module) becomes findable under its Name(). aFind looks up its
// components (default: TComponent::FindComponent). Main thread.
void RegisterGlobalComponent(TComponent* aRoot, TFindComponentFunc aFind = nullptr);
void UnregisterGlobalComponent(TComponent* aRoot) noexcept;
TComponent* FindGlobalComponent(const std::string& aName);

// Keeps the reference aPath ("Root.Component", names ignoring case) of aHolder until it can
// be resolved; then aAssign receives the component. A reference that resolves at once is
// assigned at once.
void AddGlobalFixup(TComponent* aHolder, const std::string& aPath,
                    std::function<void(TComponent*)> aAssign);
// Drops the references of aHolder that are still pending (call it when aHolder goes).
void RemoveGlobalFixups(TComponent* aHolder) noexcept;
// Resolves every pending reference whose root is registered now (a root calls this once it
// has loaded). References to a root that lacks the component stay pending.
void GlobalFixupReferences();
// Pending references of aHolder (all holders for null).
int PendingGlobalFixups(const TComponent* aHolder = nullptr);
