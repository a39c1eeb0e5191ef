// The program's settings file: located at start-up, held in memory until exit.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/Classes.h"

// A write that the file's line format cannot hold.
class EIniFileException : public Exception {
    using Exception::Exception;
};

// An INI file held in memory: "[Section]" lines start sections, "Key=Value" lines set keys.
// Section and key names match ignoring ASCII letter case. The file is read once, by the
// constructor; changes stay in memory until UpdateFile. Any number of threads may read
// at once; writes are serialised against reads.
class TMemIniFile {
public:
    // Reads the whole file now when it exists; a missing file gives empty settings. The new
    // files that saves killed before their rename left are removed first, where the folder
    // allows. Raises EFOpenError / EReadError when the file exists but cannot be read.
    explicit TMemIniFile(std::string aFileName);
    TMemIniFile(const TMemIniFile&) = delete;
    TMemIniFile& operator=(const TMemIniFile&) = delete;

    const std::string& FileName() const noexcept { return FFileName; }

    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // Decimal, or hexadecimal after "0x"/"0X"; Default when missing or not a number.
    int32_t ReadInteger(const std::string& Section, const std::string& Ident,
                        int32_t Default) const;
    // Any number other than 0 is true.
    bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;

    // An empty value is stored as such ("Key="), so it reads back empty, not as a default.
    // A section, key or value holding CR or LF would split its line: it raises
    // EIniFileException and nothing changes.
    void WriteString(const std::string& Section, const std::string& Ident,
                     const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value);
    void WriteBool(const std::string& Section, const std::string& Ident, bool Value);

    // The section's lines ("Key=Value") in file order; Strings is emptied first.
    void ReadSectionValues(const std::string& Section, TStringList& Strings) const;
    bool SectionExists(const std::string& Section) const;
    bool ValueExists(const std::string& Section, const std::string& Ident) const;
    void EraseSection(const std::string& Section);
    void DeleteKey(const std::string& Section, const std::string& Ident);

    // Writes every section to FileName(): a new file in the same folder, renamed over the
    // old one, so a failed write leaves the old file whole. The new file has no name until it
    // is complete where the file system allows it, and the new files that saves killed before
    // their rename left are removed. The old file's permissions are kept; a new file gets
    // 0600. Raises EFCreateError or EWriteError.
    void UpdateFile() const;

private:
    struct TSection {
        std::string Name;
        std::vector<std::string> Lines;
    };

    void LoadText(const std::string& aText);
    std::string SaveText() const;
    const TSection* FindSection(const std::string& Section) const;
    TSection* FindSection(const std::string& Section);
    static int FindKey(const TSection& aSection, const std::string& Ident);
    bool TryRead(const std::string& Section, const std::string& Ident, std::string& aValue) const;

    const std::string FFileName;
    mutable std::shared_mutex FLock;
    std::vector<TSection> FSections;
};

// The settings file's name, fixed by AuxProjInitialize.
extern std::string IniFileName;
// The one settings object of the program, owned by this unit; null outside
// AuxProjInitialize .. AuxProjFinalize.
extern TMemIniFile* IniFile;

// Start-up, before any window or data module: IniFileName is the program's own path with
// the extension ".INI", unless the switch "I:" names another file; then the file is read
// into IniFile. Raises the file error of a settings file that exists but cannot be read.
void AuxProjInitialize();
// Exit, after every window and data module is gone: frees IniFile without writing it.
void AuxProjFinalize() noexcept;

// Runs AuxProjInitialize now and AuxProjFinalize when it goes out of scope.
class TAuxProjGuard {
public:
    TAuxProjGuard() { AuxProjInitialize(); }
    ~TAuxProjGuard() { AuxProjFinalize(); }
    TAuxProjGuard(const TAuxProjGuard&) = delete;
    TAuxProjGuard& operator=(const TAuxProjGuard&) = delete;
};
