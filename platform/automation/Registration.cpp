/*
 * Reads the automation switches from the command line and keeps the D-Bus service file through
 * which the session bus starts this program for a client. FindAutomationSwitch scans the
 * arguments, and HandleAutomationSwitches acts on what it finds. REGSERVER writes the file,
 * UNREGSERVER unlinks it, and both end the program. Any other start rewrites the file only when
 * its text differs. The file's place comes from XDG_DATA_HOME or the home folder, and its text
 * names the bus name and the quoted program path followed by -AUTOMATION.
 */
#include "platform/automation/Registration.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/automation/AutomationServer.h"
#include "platform/automation/TypeLibrary.h"
#include "platform/core/Classes.h"
#include "platform/core/FileSave.h"

namespace {

// The prefix must be followed by at least one character. "-automation" and "/Automation" match,
// but "--automation" does not, since substr(1) then keeps the second dash.
bool IsSwitch(const std::string& aArg, const char* aWord) {
    return aArg.size() > 1 && (aArg[0] == '-' || aArg[0] == '/') && SameText(aArg.substr(1), aWord);
}

// HOME counts only when it is an absolute path. Otherwise the password entry of the real user id
// is used. When neither gives an absolute path, this raises.
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home == '/')
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return pw->pw_dir;
    throw EAutomationError("Cannot find the home folder for the automation service file");
}

// A word the bus would split or change is quoted as its shell-like parser reads it.
std::string QuoteArg(const std::string& aArg) {
    // An empty argument is never plain, so it comes out as '' and stays one empty word. "/opt/my
    // app/kavu" becomes '/opt/my app/kavu'. A single quote inside becomes '\'', which closes the
    // quote, adds an escaped quote and reopens.
    bool plain = !aArg.empty();
    for (char c : aArg)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-,:@=", c)))
            plain = false;
    if (plain)
        return aArg;
    std::string quoted = "'";
    for (char c : aArg)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

[[noreturn]] void RaiseFileError(const char* aWhat, const std::string& aFile, int aError) {
    throw EAutomationError(Format("Cannot %s the automation service file %s: %s", aWhat,
                                  aFile.c_str(), SysErrorMessage(aError).c_str()));
}

// Makes every missing folder of aDir, as the base directory rules ask: readable by the user
// only.
void MakeFolders(const std::string& aDir, const std::string& aFile) {
    // Calls mkdir at each '/' after the first character and once at the end. For "/a/b" it tries
    // "/a", then "/a/b". EEXIST is passed over, and folders that exist keep their mode. Any other
    // error raises, naming aFile.
    for (size_t pos = 1; pos <= aDir.size(); ++pos) {
        if (pos < aDir.size() && aDir[pos] != '/')
            continue;
        const std::string part = aDir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            RaiseFileError("write", aFile, errno);
    }
}

} // namespace

TAutomationSwitch FindAutomationSwitch(const std::vector<std::string>& aArgs) {
    const struct {
        const char* Word;
        TAutomationSwitch Switch;
    } checks[] = {
        {"AUTOMATION", TAutomationSwitch::asAutomation},
        {"EMBEDDING", TAutomationSwitch::asEmbedding},
        {"REGSERVER", TAutomationSwitch::asRegServer},
        {"UNREGSERVER", TAutomationSwitch::asUnregServer},
    };
    // The checks form the outer loop, so the order of the checks decides and the order of the
    // arguments does not. With {"-REGSERVER", "-AUTOMATION"} the result is asAutomation.
    for (const auto& check : checks)
        for (const std::string& arg : aArgs)
            if (IsSwitch(arg, check.Word))
                return check.Switch;
    return TAutomationSwitch::asNone;
}

TAutomationSwitch FindAutomationSwitch() {
    std::vector<std::string> args;
    // Starts at 1, so parameter 0, the program itself, is never taken for a switch.
    for (int i = 1; i <= ParamCount(); ++i)
        args.push_back(ParamStr(i));
    return FindAutomationSwitch(args);
}

std::string AutomationServiceFile() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME counts only when it is absolute. HomeFolder is reached only otherwise, and it
    // may raise.
    const std::string base = data && *data == '/' ? data : HomeFolder() + "/.local/share";
    return base + "/dbus-1/services/" + KAVUClnt_TLB::BusName + ".service";
}

std::string AutomationServiceText(const std::string& aProgram) {
    return std::string("[D-BUS Service]\n") + "Name=" + KAVUClnt_TLB::BusName + "\n" +
           "Exec=" + QuoteArg(aProgram) + " -AUTOMATION\n";
}

namespace {

// Whether aFile is a plain file that holds exactly aText.
bool HoldsText(const std::string& aFile, const std::string& aText) {
    // stat comes first so that a FIFO or device at this path is never opened.
    struct stat st;
    if (::stat(aFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false; // nothing to read, or something that might block the reader
    std::ifstream in(aFile, std::ios::binary);
    if (!in)
        return false;
    // One byte more than aText tells a longer file.
    std::string found(aText.size() + 1, '\0');
    in.read(found.data(), static_cast<std::streamsize>(found.size()));
    // found keeps only the bytes really read. A file exactly as long as aText can match, while a
    // longer one reads aText.size()+1 bytes and cannot.
    found.resize(static_cast<size_t>(in.gcount()));
    return found == aText;
}

// With aKeepSame a file that holds the text already is left as it is: a start writes and
// flushes nothing then.
void WriteServiceFile(const std::string& aProgram, bool aKeepSame) {
    const std::string file = AutomationServiceFile();
    // The text is line based, so a newline or other control character in the path would break the
    // Exec line. QuoteArg does not escape these.
    for (char c : aProgram)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7F)
            throw EAutomationError("Cannot write the automation service file " + file +
                                   ": the program's path holds a control character");
    const std::string text = AutomationServiceText(aProgram);
    if (aKeepSame) {
        RemoveSaveLeftovers(file); // even when the file stays as it is
        if (HoldsText(file, text))
            return;
    }
    // The folder is everything before the last '/'. The name always holds one, since
    // AutomationServiceFile builds it with "/dbus-1/services/".
    MakeFolders(file.substr(0, file.rfind('/')), file);
    try {
        SaveFile(file, text, {.Mode = 0644});
    } catch (const EFileSaveError& e) {
        // A save error becomes EAutomationError with its system error code, so callers catch one
        // type.
        RaiseFileError("write", file, e.ErrorCode());
    }
}

} // namespace

void RegisterAutomationServer(const std::string& aProgram) {
    // Writes even when the file already holds the same text.
    WriteServiceFile(aProgram, false);
}

void UnregisterAutomationServer() {
    const std::string file = AutomationServiceFile();
    // A file that is not there (ENOENT) is no error.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        RaiseFileError("remove", file, errno);
}

TAutomationStart HandleAutomationSwitches(const std::string& aProgram) {
    const TAutomationSwitch found = FindAutomationSwitch();
    switch (found) {
    case TAutomationSwitch::asRegServer:
        RegisterAutomationServer(aProgram);
        return TAutomationStart::asExit;
    case TAutomationSwitch::asUnregServer:
        UnregisterAutomationServer();
        return TAutomationStart::asExit;
    default:
        break;
    }
    // AUTOMATION, EMBEDDING and no switch all reach here.
    try {
        WriteServiceFile(aProgram, true);
    } catch (const EAutomationError&) {
        // Only the switch REGSERVER reports a failed registration.
    }
    // AUTOMATION and EMBEDDING both give asRunForClient.
    return found == TAutomationSwitch::asNone ? TAutomationStart::asRun
                                              : TAutomationStart::asRunForClient;
}
