// A configuration folder of the test's own, so that the protection key that a test makes
// never lands in the real account's folder: a temporary folder, with XDG_CONFIG_HOME pointing
// at its "config" while the object lives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <stdlib.h>

class TTestConfigHome {
public:
    TTestConfigHome() {
        char dir[] = "/tmp/kavu_config_XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        FDir = dir;
        const char* old = std::getenv("XDG_CONFIG_HOME");
        FHadOld = old != nullptr;
        FOld = old ? old : "";
        UseAccount("config");
    }
    ~TTestConfigHome() {
        if (FHadOld)
            ::setenv("XDG_CONFIG_HOME", FOld.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }
    TTestConfigHome(const TTestConfigHome&) = delete;
    TTestConfigHome& operator=(const TTestConfigHome&) = delete;

    // The temporary folder, removed with the object; tests may put other files into it.
    const std::string& Dir() const noexcept { return FDir; }
    // Points XDG_CONFIG_HOME at the folder aName in it: the configuration of an account,
    // "config" the test's own, any other name another account's.
    void UseAccount(const std::string& aName) const {
        ::setenv("XDG_CONFIG_HOME", (FDir + "/" + aName).c_str(), 1);
    }

private:
    std::string FDir, FOld;
    bool FHadOld = false;
};
