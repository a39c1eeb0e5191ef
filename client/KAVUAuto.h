// The client's automation object on the session bus: every object created makes the client
// open its session (one connect request to the data module) and tells through Active whether
// the session is open. PhoneNumber is always empty; writing Active changes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/dm_KAVU.h"
#include "platform/automation/AutomationServer.h"

class TAutoKAVU : public TAutoObject, public TAutoKAVUObject {
public:
    // aServer is the one that serves the object; the data module destroys it through it.
    explicit TAutoKAVU(TAutomationServer& aServer);
    // Takes itself off the data module's list when it is still there.
    ~TAutoKAVU() override;

    // Lists itself with the data module and counts one connect request. Runs on the
    // automation thread once the data module exists; raises when there is none.
    void Initialize() override;
    // Whether the session is open.
    bool Get_Active() override;
    // Writing Active neither opens nor closes the session.
    void Set_Active(bool aValue) override;
    // Always empty.
    std::string Get_PhoneNumber() override;

    // Raises no event: the event interface declares none and no sink can connect.
    void ConnectionChanged() override;
    std::function<void()> Destroyer() const override;

private:
    TAutomationServer& FServer;
    TKAVUDM* FDataModule = nullptr; // where the object is listed, from Initialize on
};

// The create function of the program's automation server: it waits, on the thread the server
// gives it, until the data module exists (DataModuleReady), then makes one TAutoKAVU.
std::unique_ptr<TAutoObject> CreateAutoKAVU(TAutomationServer& aServer);

// The automation server that the main window asks about when it closes; null when none runs.
// Set and cleared by the program's start and end. Main thread.
void SetAutoKAVUServer(TAutomationServer* aServer) noexcept;

// Asked when the main window closes, after the session has been closed: true when the
// program may end. While automation objects are alive, the operator is asked (Yes/No, No
// preselected) whether to end the program all the same.
bool AutoKAVUCloseQuery();

extern const char* const SNoCloseActiveServer;
