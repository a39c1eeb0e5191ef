// The program KAVUClnt: start-up, message loop and shutdown in their fixed order.
#pragma once

#include <memory>

class TApplication;

// The program's objects between start-up and shutdown. Tests run the same steps in-process.
class TKAVUClntProgram {
public:
    // Locates and loads the settings file (raises its file error), creates the telephony
    // line (never opened) and the application object when none exists yet.
    TKAVUClntProgram(int& argc, char** argv);
    // Shutdown, when it has not run yet.
    ~TKAVUClntProgram();
    TKAVUClntProgram(const TKAVUClntProgram&) = delete;
    TKAVUClntProgram& operator=(const TKAVUClntProgram&) = delete;

    // Sets the title, creates the data module and then the main window, and shows it.
    void CreateForms();
    // Runs the message loop until the main window closes.
    int Run();
    // Closes the session while its window still shows the traffic, destroys the window,
    // then the data module, frees the telephony line, and the settings without writing them.
    void Shutdown() noexcept;

private:
    std::unique_ptr<TApplication> FOwnApp;
    bool FDown = false;
};

// main(): the whole program; returns its exit code.
int KAVUClntMain(int argc, char** argv);
