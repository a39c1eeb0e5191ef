#include "client/KAVUAuto.h"

#include <atomic>

#include "platform/gui/Application.h"

const char* const SNoCloseActiveServer =
    "End the program although automation objects are still active?";

namespace {

std::atomic<TAutomationServer*> GServer{nullptr};

} // namespace

TAutoKAVU::TAutoKAVU(TAutomationServer& aServer) : FServer(aServer) {}

TAutoKAVU::~TAutoKAVU() {
    // Listed objects outlive neither the data module nor its list: it destroys them first.
    if (FDataModule)
        FDataModule->RemoveAutoObject(this);
}

void TAutoKAVU::Initialize() {
    // The server serves no new object once it has been withdrawn, which the program does
    // before its data module goes; so the module read here is alive.
    TKAVUDM* dm = KAVUDM;
    if (!dm)
        throw Exception("The program is not ready for automation");
    dm->AddAutoObject(this);
    FDataModule = dm;
}

bool TAutoKAVU::Get_Active() {
    return FDataModule && FDataModule->KAVUClient->Active();
}

void TAutoKAVU::Set_Active(bool) {}

std::string TAutoKAVU::Get_PhoneNumber() {
    return std::string();
}

void TAutoKAVU::ConnectionChanged() {}

std::function<void()> TAutoKAVU::Destroyer() const {
    return [server = &FServer, id = Id()] { server->ReleaseObject(id); };
}

std::unique_ptr<TAutoObject> CreateAutoKAVU(TAutomationServer& aServer) {
    DataModuleReady.WaitFor();
    return std::make_unique<TAutoKAVU>(aServer);
}

void SetAutoKAVUServer(TAutomationServer* aServer) noexcept {
    GServer.store(aServer);
}

bool AutoKAVUCloseQuery() {
    TAutomationServer* server = GServer.load();
    if (!server || server->ObjectCount() == 0)
        return true;
    return MessageBox(SNoCloseActiveServer, std::string(),
                      MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}
