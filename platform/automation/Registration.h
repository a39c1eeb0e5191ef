// The automation switches of the command line, and the registration of the automation server
// with the session bus: a D-Bus service file through which the bus starts the program (with
// the switch AUTOMATION) when a client calls it while it is not running.
#pragma once

#include <string>
#include <vector>

#include "platform/core/CommandLine.h"

enum class TAutomationSwitch { asNone, asAutomation, asEmbedding, asRegServer, asUnregServer };

// The automation switch among aArgs: each written after "-" or "/" and compared as a whole
// word ignoring case. The first check that matches decides, in the order AUTOMATION,
// EMBEDDING, REGSERVER, UNREGSERVER.
TAutomationSwitch FindAutomationSwitch(const std::vector<std::string>& aArgs);
// The same for the program's parameters 1..ParamCount().
TAutomationSwitch FindAutomationSwitch();

// $XDG_DATA_HOME/dbus-1/services/KAVUClnt.AutoKAVU.service, with $HOME/.local/share in place
// of XDG_DATA_HOME when that is unset, empty or not an absolute path.
std::string AutomationServiceFile();
// The service file's text for the program file aProgram.
std::string AutomationServiceText(const std::string& aProgram);
// Writes the service file, making its folders as needed; the old file stays whole if the
// write fails. Raises EAutomationError naming the file and the reason.
void RegisterAutomationServer(const std::string& aProgram);
// Removes the service file; one that is not there is no error. Raises EAutomationError.
void UnregisterAutomationServer();

// What the program does after the automation step of its start-up.
enum class TAutomationStart {
    asRun,          // started by the user
    asRunForClient, // started for an automation client: it ends after the last release
    asExit,         // the switch has done its work: end before any window is made
};

// The automation step of the start-up: REGSERVER registers (a failure raises) and UNREGSERVER
// removes the registration (a failure raises); both then end the program. Any other start
// registers again unless the file holds the same text already, ignoring a failure, so that
// the bus starts the program file now running; what writes killed before they were done left
// beside the file is removed either way.
TAutomationStart HandleAutomationSwitches(const std::string& aProgram = ParamStr(0));
