/*
 * Keeps the program's settings as INI text in memory: the constructor loads the file through
 * LoadText into a list of sections holding their lines, and SaveText turns them back into text for
 * UpdateFile. Public readers take FLock shared and writers take it exclusively; FindSection,
 * FindKey and SaveText take no lock and rely on their caller holding it. AuxProjInitialize fixes
 * the file name and creates the one instance that IniFile points to until AuxProjFinalize.
 */
#include "framework/AuxProj.h"

#include <mutex>
#include <utility>

#include "framework/AuxStr.h"
#include "framework/CmdLine.h"
#include "platform/core/CommandLine.h"
#include "platform/core/FileSave.h"

std::string IniFileName;
TMemIniFile* IniFile = nullptr;

namespace {

std::unique_ptr<TMemIniFile> gIniFile;

// The key part of a "Key=Value" line, given the position of its first '='.
std::string NameOf(const std::string& aLine, size_t aEq) {
    return aLine.substr(0, aEq);
}

} // namespace

// ---------------------------------------------------------------------------
// TMemIniFile
// ---------------------------------------------------------------------------

TMemIniFile::TMemIniFile(std::string aFileName) : FFileName(std::move(aFileName)) {
    // What killed saves left holds the settings, the protected password among them.
    RemoveSaveLeftovers(FFileName, true);
    // A missing file is not an error: the object starts with no sections.
    if (!FileExists(FFileName))
        return;
    TFileStream stream(FFileName, fmOpenRead | fmShareDenyWrite);
    LoadText(stream.ReadRest());
}

void TMemIniFile::LoadText(const std::string& aText) {
    TSection* section = nullptr;
    size_t pos = 0;
    while (pos < aText.size()) {
        // Lines end in CR LF, LF or CR.
        size_t end = aText.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = aText.size();
        // TrimStr strips only blanks, so a tab before ';' or '[' keeps the line from being a
        // comment or a section header.
        std::string line = TrimStr(aText.substr(pos, end - pos));
        pos = end;
        // Consumes exactly one terminator, CR LF counting as one; "\n\r" therefore yields an empty
        // line, which is skipped below.
        if (pos < aText.size() && aText[pos++] == '\r' && pos < aText.size() && aText[pos] == '\n')
            ++pos;

        if (line.empty() || line[0] == ';')
            continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string name = line.substr(1, line.size() - 2);
            // A section that appears twice continues where it was.
            section = FindSection(name);
            if (!section)
                section = &FSections.emplace_back(TSection{std::move(name), {}});
            continue;
        }
        // Lines before the first section header have nowhere to go and are dropped.
        if (!section)
            continue;
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            line = TrimStr(line.substr(0, eq)) + '=' + TrimStr(line.substr(eq + 1));
        section->Lines.push_back(std::move(line));
    }
}

std::string TMemIniFile::SaveText() const {
    std::string text;
    for (const TSection& s : FSections) {
        if (!text.empty())
            text += '\n';
        text += '[' + s.Name + "]\n";
        for (const std::string& line : s.Lines)
            text += line + '\n';
    }
    return text;
}

const TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& Section) const {
    for (const TSection& s : FSections)
        if (SameText(s.Name, Section))
            return &s;
    return nullptr;
}

TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& Section) {
    return const_cast<TSection*>(std::as_const(*this).FindSection(Section));
}

int TMemIniFile::FindKey(const TSection& aSection, const std::string& Ident) {
    for (size_t i = 0; i < aSection.Lines.size(); ++i) {
        const std::string& line = aSection.Lines[i];
        size_t eq = line.find('=');
        // The length check skips SameText for keys of another length; when a key appears twice the
        // first line wins.
        if (eq != std::string::npos && eq == Ident.size() && SameText(NameOf(line, eq), Ident))
            return static_cast<int>(i);
    }
    return -1;
}

bool TMemIniFile::TryRead(const std::string& Section, const std::string& Ident,
                          std::string& aValue) const {
    std::shared_lock lock(FLock);
    const TSection* s = FindSection(Section);
    if (!s)
        return false;
    int i = FindKey(*s, Ident);
    if (i < 0)
        return false;
    const std::string& line = s->Lines[static_cast<size_t>(i)];
    // The value is everything after the first '=', so a value may itself contain '='.
    aValue = line.substr(line.find('=') + 1);
    return true;
}

std::string TMemIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                    const std::string& Default) const {
    std::string value;
    return TryRead(Section, Ident, value) ? value : Default;
}

int32_t TMemIniFile::ReadInteger(const std::string& Section, const std::string& Ident,
                                 int32_t Default) const {
    std::string value;
    if (!TryRead(Section, Ident, value))
        return Default;
    // A value that is present but not a number also gives Default, e.g. "abc" with Default 7 gives
    // 7.
    return StrToIntDef(value, Default);
}

bool TMemIniFile::ReadBool(const std::string& Section, const std::string& Ident,
                           bool Default) const {
    // Default is passed on as 1 or 0, so a missing key gives Default back and "2" gives true.
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

namespace {

bool HasLineBreak(const std::string& S) {
    return S.find_first_of("\r\n") != std::string::npos;
}

} // namespace

void TMemIniFile::WriteString(const std::string& Section, const std::string& Ident,
                              const std::string& Value) {
    // Checked before taking the lock, so a refused write leaves the sections untouched.
    if (HasLineBreak(Section) || HasLineBreak(Ident) || HasLineBreak(Value))
        throw EIniFileException(Format(
            "Cannot store \"%s\" in section \"%s\": a settings line cannot hold a line break",
            Ident.c_str(), Section.c_str()));
    std::unique_lock lock(FLock);
    TSection* s = FindSection(Section);
    if (!s)
        s = &FSections.emplace_back(TSection{Section, {}});
    std::string line = Ident + '=' + Value;
    int i = FindKey(*s, Ident);
    if (i >= 0)
        s->Lines[static_cast<size_t>(i)] = std::move(line);
    else
        s->Lines.push_back(std::move(line));
}

void TMemIniFile::WriteInteger(const std::string& Section, const std::string& Ident,
                               int32_t Value) {
    WriteString(Section, Ident, IntToStr(Value));
}

void TMemIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

void TMemIniFile::ReadSectionValues(const std::string& Section, TStringList& Strings) const {
    Strings.Clear();
    std::shared_lock lock(FLock);
    if (const TSection* s = FindSection(Section))
        for (const std::string& line : s->Lines)
            Strings.Add(line);
}

bool TMemIniFile::SectionExists(const std::string& Section) const {
    std::shared_lock lock(FLock);
    return FindSection(Section) != nullptr;
}

bool TMemIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
    std::string value;
    return TryRead(Section, Ident, value);
}

void TMemIniFile::EraseSection(const std::string& Section) {
    std::unique_lock lock(FLock);
    std::erase_if(FSections, [&](const TSection& s) { return SameText(s.Name, Section); });
}

void TMemIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
    std::unique_lock lock(FLock);
    if (TSection* s = FindSection(Section)) {
        int i = FindKey(*s, Ident);
        if (i >= 0)
            s->Lines.erase(s->Lines.begin() + i);
    }
}

void TMemIniFile::UpdateFile() const {
    std::string text;
    {
        std::shared_lock lock(FLock);
        // The text is taken under a shared lock and written after releasing it; changes made after
        // this point reach the file only with the next call.
        text = SaveText();
    }
    try {
        SaveFile(FFileName, text, {.KeepMode = true, .ThroughLink = true});
    } catch (const EFileSaveError& e) {
        // A failure while writing the data becomes EWriteError; any other failure becomes
        // EFCreateError naming the file and the system error.
        if (e.Writing())
            throw EWriteError();
        throw EFCreateError(Format("Cannot create file \"%s\". %s", FFileName.c_str(),
                                   SysErrorMessage(e.ErrorCode()).c_str()));
    }
}

// ---------------------------------------------------------------------------
// Start-up and exit
// ---------------------------------------------------------------------------

void AuxProjInitialize() {
    // Frees any earlier instance first; if the constructor then throws, IniFile stays null while
    // IniFileName already holds the new name.
    AuxProjFinalize();
    IniFileName = ChangeFileExt(ExpandFileName(ParamStr(0)), ".INI");
    // The value follows "-I:" or "/I:" in any letter case, e.g. "/i:other.ini" gives "other.ini";
    // without soConvertValue, soUpperValue leaves it unchanged.
    GetSwitchValue("I:", soUpperValue, IniFileName);
    gIniFile = std::make_unique<TMemIniFile>(IniFileName);
    IniFile = gIniFile.get();
}

void AuxProjFinalize() noexcept {
    // The raw pointer is cleared before the object is freed, so it never points at a destroyed
    // object.
    IniFile = nullptr;
    gIniFile.reset();
}
