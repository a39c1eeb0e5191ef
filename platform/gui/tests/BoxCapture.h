// Message boxes of a test: captured instead of shown.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gui/Application.h"

namespace guitest {

// Installs a message box function for one test and restores the previous one after it.
class TBoxCapture {
public:
    explicit TBoxCapture(int aResult = IDOK) {
        FOld = SetMessageBoxProc([this, aResult](const std::string& aText,
                                                 const std::string& aCaption, unsigned aFlags) {
            std::lock_guard<std::mutex> g(FLock);
            Text = aText;
            Caption = aCaption;
            Flags = aFlags;
            InMainThread = TApplication::InMainThread();
            Texts.push_back(aText);
            ++Count;
            return aResult;
        });
    }
    ~TBoxCapture() { SetMessageBoxProc(std::move(FOld)); }
    TBoxCapture(const TBoxCapture&) = delete;
    TBoxCapture& operator=(const TBoxCapture&) = delete;

    // The texts shown so far, which are then forgotten.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(FLock);
        std::vector<std::string> r;
        r.swap(Texts);
        return r;
    }

    std::string Text, Caption;
    unsigned Flags = 0;
    bool InMainThread = false;
    std::atomic<int> Count{0};

private:
    std::mutex FLock;
    std::vector<std::string> Texts;
    TMessageBoxProc FOld;
};

} // namespace guitest
