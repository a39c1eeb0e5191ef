// Configuration and data folders of the test's own, so that neither the protection key nor
// the automation service file that a test's programs make lands in the real account's
// folders: a temporary folder, with XDG_CONFIG_HOME pointing at its "config" and
// XDG_DATA_HOME at its "data" while the object lives.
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
        for (TSaved& v : FSaved) {
            const char* old = std::getenv(v.Name);
            v.Had = old != nullptr;
            v.Value = old ? old : "";
        }
        UseAccount("config");
        ::setenv("XDG_DATA_HOME", (FDir + "/data").c_str(), 1);
    }
    ~TTestConfigHome() {
        for (const TSaved& v : FSaved) {
            if (v.Had)
                ::setenv(v.Name, v.Value.c_str(), 1);
            else
                ::unsetenv(v.Name);
        }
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
    struct TSaved {
        const char* Name;
        bool Had = false;
        std::string Value;
    };
    std::string FDir;
    TSaved FSaved[2] = {{"XDG_CONFIG_HOME", false, {}}, {"XDG_DATA_HOME", false, {}}};
};
