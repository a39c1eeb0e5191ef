#include "framework/AuxProj.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "framework/AuxStr.h"
#include "framework/CmdLine.h"
#include "platform/core/CommandLine.h"

std::string IniFileName;
TMemIniFile* IniFile = nullptr;

namespace {

std::unique_ptr<TMemIniFile> gIniFile;

[[noreturn]] void RaiseCreateError(const std::string& aFileName, int aError) {
    throw EFCreateError(Format("Cannot create file \"%s\". %s", aFileName.c_str(),
                               SysErrorMessage(aError).c_str()));
}

// A save's new file is named, until its rename, like the settings file followed by this
// marker and six letters or digits; a save removes such files that earlier saves, killed
// before their rename, left behind. The marker keeps names a user gives (".backup") apart.
constexpr char TempMarker[] = ".saving-";
constexpr size_t TempRandomLength = 6;

bool IsTempLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether aEntry is a name that a save of the file aBase gives its new file.
bool IsTempNameOf(const std::string& aEntry, const std::string& aBase) {
    const std::string prefix = aBase + TempMarker;
    if (aEntry.size() != prefix.size() + TempRandomLength ||
        aEntry.compare(0, prefix.size(), prefix))
        return false;
    return std::all_of(aEntry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), aEntry.end(),
                       IsTempLetter);
}

std::string RandomTempName(const std::string& aBase) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string name = aBase + TempMarker;
    for (size_t i = 0; i < TempRandomLength; ++i)
        name += letters[random() % (sizeof letters - 1)];
    return name;
}

// A file handle, closed when it goes.
class THandle {
public:
    explicit THandle(int aHandle = -1) noexcept : FHandle(aHandle) {}
    ~THandle() {
        if (FHandle >= 0)
            ::close(FHandle);
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    int Get() const noexcept { return FHandle; }

private:
    int FHandle;
};

// The new file of a save, in the folder aDir. Where the file system allows, it has no name
// until it is complete, so a save killed while writing leaves nothing behind; elsewhere it
// is made under a temporary name at once. Closed, and its name removed unless it was
// renamed into place.
class TTempFile {
public:
    // Raises the create error of aFileName.
    TTempFile(int aDir, const std::string& aDirName, const std::string& aBase,
              const std::string& aFileName)
        : FDir(aDir), FBase(aBase) {
        FHandle = ::openat(aDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (FHandle >= 0)
            return;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            RaiseCreateError(aFileName, errno);
        // mkostemp opens exclusively with mode 0600: nobody can slip a link in or read early.
        std::string temp = aDirName + "/" + aBase + TempMarker + "XXXXXX";
        FHandle = ::mkostemp(temp.data(), O_CLOEXEC);
        if (FHandle < 0)
            RaiseCreateError(aFileName, errno);
        FName = temp.substr(aDirName.size() + 1);
    }
    ~TTempFile() {
        if (FHandle >= 0)
            ::close(FHandle);
        if (!FName.empty())
            ::unlinkat(FDir, FName.c_str(), 0);
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    int Handle() const noexcept { return FHandle; }
    // Gives the complete file its temporary name when it has none yet; 0 or the error.
    int Name() {
        if (!FName.empty())
            return 0;
        const std::string self = "/proc/self/fd/" + std::to_string(FHandle);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = RandomTempName(FBase);
            int done = ::linkat(AT_FDCWD, self.c_str(), FDir, name.c_str(), AT_SYMLINK_FOLLOW);
            if (done != 0 && errno == ENOENT) // no /proc: where the kernel allows it, directly
                done = ::linkat(FHandle, "", FDir, name.c_str(), AT_EMPTY_PATH);
            if (done == 0) {
                FName = std::move(name);
                return 0;
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }
    const std::string& TempName() const noexcept { return FName; }
    bool Close() noexcept { return ::close(std::exchange(FHandle, -1)) == 0; }
    void Committed() noexcept { FName.clear(); }

private:
    int FDir;
    std::string FBase;
    int FHandle = -1;
    std::string FName; // empty while the file has no name
};

// Removes the new files that saves of aBase killed before their rename left in aDir: regular
// files of this user's, named as a save names them. Links are never followed.
void RemoveLeftovers(int aDir, const std::string& aBase) noexcept {
    const int handle = ::openat(aDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0)
        return;
    DIR* dir = ::fdopendir(handle);
    if (!dir) {
        ::close(handle);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (IsTempNameOf(entry->d_name, aBase) &&
            ::fstatat(aDir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(aDir, entry->d_name, 0);
    }
    ::closedir(dir);
}

void WriteAll(int aHandle, const std::string& aText) {
    size_t done = 0;
    while (done < aText.size()) {
        ssize_t n = ::write(aHandle, aText.data() + done, aText.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw EWriteError();
        done += static_cast<size_t>(n);
    }
}

// Replaces aFileName by a file holding aText without ever leaving it half-written.
void ReplaceFile(const std::string& aFileName, const std::string& aText) {
    if (aFileName.empty())
        RaiseCreateError(aFileName, ENOENT);
    // Through a symbolic link the file it points to is replaced, not the link.
    std::string target = aFileName;
    struct stat st {};
    if (::lstat(aFileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(aFileName.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    const bool existed = ::stat(target.c_str(), &st) == 0;

    const size_t slash = target.find_last_of('/');
    const std::string dirName = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    THandle dir(::open(dirName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0)
        RaiseCreateError(aFileName, errno);

    TTempFile file(dir.Get(), dirName, base, aFileName);
    const int h = file.Handle();
    if (existed && S_ISREG(st.st_mode) && ::fchmod(h, st.st_mode & 07777) != 0)
        RaiseCreateError(aFileName, errno);
    WriteAll(h, aText);
    if (::fsync(h) != 0)
        throw EWriteError();
    if (const int error = file.Name(); error != 0)
        RaiseCreateError(aFileName, error);
    if (!file.Close())
        throw EWriteError();
    if (::renameat(dir.Get(), file.TempName().c_str(), dir.Get(), base.c_str()) != 0)
        RaiseCreateError(aFileName, errno);
    file.Committed();

    // Make the rename itself durable; the new file is complete either way.
    THandle sync(::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync.Get() >= 0)
        ::fsync(sync.Get());
    RemoveLeftovers(dir.Get(), base);
}

std::string NameOf(const std::string& aLine, size_t aEq) {
    return aLine.substr(0, aEq);
}

} // namespace

// ---------------------------------------------------------------------------
// TMemIniFile
// ---------------------------------------------------------------------------

TMemIniFile::TMemIniFile(std::string aFileName) : FFileName(std::move(aFileName)) {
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
        std::string line = TrimStr(aText.substr(pos, end - pos));
        pos = end;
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
    return StrToIntDef(value, Default);
}

bool TMemIniFile::ReadBool(const std::string& Section, const std::string& Ident,
                           bool Default) const {
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

namespace {

bool HasLineBreak(const std::string& S) {
    return S.find_first_of("\r\n") != std::string::npos;
}

} // namespace

void TMemIniFile::WriteString(const std::string& Section, const std::string& Ident,
                              const std::string& Value) {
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
        text = SaveText();
    }
    ReplaceFile(FFileName, text);
}

// ---------------------------------------------------------------------------
// Start-up and exit
// ---------------------------------------------------------------------------

void AuxProjInitialize() {
    AuxProjFinalize();
    IniFileName = ChangeFileExt(ExpandFileName(ParamStr(0)), ".INI");
    GetSwitchValue("I:", soUpperValue, IniFileName);
    gIniFile = std::make_unique<TMemIniFile>(IniFileName);
    IniFile = gIniFile.get();
}

void AuxProjFinalize() noexcept {
    IniFile = nullptr;
    gIniFile.reset();
}
