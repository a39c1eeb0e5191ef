#include "platform/core/FileSave.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

TFileHandle::~TFileHandle() {
    if (FHandle >= 0)
        ::close(FHandle);
}

EFileSaveError::EFileSaveError(const std::string& aFileName, int aError, bool aWriting)
    : EOSError(Format("Cannot save the file \"%s\". %s", aFileName.c_str(),
                      SysErrorMessage(aError).c_str()),
               aError),
      FWriting(aWriting) {}

namespace {

// The marker keeps the names a user gives (".backup") apart from a save's.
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

// The folder of the file a save writes, open, and the file's name in it.
class TFolder {
public:
    // Raises the save error of aFileName.
    TFolder(const std::string& aTarget, const std::string& aFileName) {
        const size_t slash = aTarget.find_last_of('/');
        Name = slash == std::string::npos ? "." : slash == 0 ? "/" : aTarget.substr(0, slash);
        Base = slash == std::string::npos ? aTarget : aTarget.substr(slash + 1);
        Handle = ::open(Name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (Handle < 0)
            throw EFileSaveError(aFileName, errno, false);
    }
    ~TFolder() { ::close(Handle); }
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;

    // Makes the names given in the folder durable; the files are complete either way.
    void Sync() const noexcept {
        TFileHandle sync(::openat(Handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (sync.Get() >= 0)
            ::fsync(sync.Get());
    }

    // Removes the new files that saves of Base killed before they were done left: regular
    // files of this user's, named as a save names them, that no save going on holds. Links
    // are never followed.
    void RemoveLeftovers() const noexcept {
        const int handle = ::openat(Handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (handle < 0)
            return;
        DIR* dir = ::fdopendir(handle);
        if (!dir) {
            ::close(handle);
            return;
        }
        while (const dirent* entry = ::readdir(dir))
            if (IsTempNameOf(entry->d_name, Base))
                RemoveLeftover(entry->d_name);
        ::closedir(dir);
    }

    std::string Name;
    std::string Base;
    int Handle = -1;

private:
    void RemoveLeftover(const char* aName) const noexcept {
        struct stat named {};
        if (::fstatat(Handle, aName, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != ::geteuid())
            return;
        const TFileHandle file(
            ::openat(Handle, aName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (file.Get() < 0 || ::fstat(file.Get(), &opened) != 0 || opened.st_dev != named.st_dev ||
            opened.st_ino != named.st_ino)
            return;
        // A save going on holds its new file locked; a killed save's lock went with it.
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return;
        ::unlinkat(Handle, aName, 0);
    }
};

// The new file of a save, in aFolder. Where the file system allows, and unless aNamedAtOnce,
// it has no name until it is complete; elsewhere it is made under a temporary name at once.
// Closed, and its temporary name removed unless it was renamed into place.
class TTempFile {
public:
    // Raises the save error of aFileName.
    TTempFile(const TFolder& aFolder, const std::string& aFileName, bool aNamedAtOnce = false)
        : FFolder(aFolder), FFileName(aFileName) {
        // The file is held locked while the save goes on, so that neither another save nor a
        // reader takes it for one a killed save left.
        if (!aNamedAtOnce) {
            FHandle = ::openat(aFolder.Handle, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            if (FHandle >= 0) {
                ::flock(FHandle, LOCK_EX); // nobody else can reach it before it has a name
                return;
            }
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                throw EFileSaveError(aFileName, errno, false);
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            // mkostemp opens exclusively with mode 0600: nobody can slip a link in or read early.
            std::string temp = aFolder.Name + "/" + aFolder.Base + TempMarker + "XXXXXX";
            FHandle = ::mkostemp(temp.data(), O_CLOEXEC);
            if (FHandle < 0)
                throw EFileSaveError(aFileName, errno, false);
            ::flock(FHandle, LOCK_EX);
            // Named before it was locked, it may have been taken for a leftover meanwhile.
            struct stat own {};
            struct stat named {};
            std::string name = temp.substr(aFolder.Name.size() + 1);
            if (::fstat(FHandle, &own) == 0 &&
                ::fstatat(aFolder.Handle, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
                FName = std::move(name);
                return;
            }
            ::close(std::exchange(FHandle, -1));
        }
        throw EFileSaveError(aFileName, EEXIST, false);
    }
    ~TTempFile() {
        if (FHandle >= 0)
            ::close(FHandle);
        if (!FName.empty())
            ::unlinkat(FFolder.Handle, FName.c_str(), 0);
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    // Gives the file the permission bits aMode, writes aText and flushes it to the disk.
    void Write(const std::string& aText, mode_t aMode) {
        if (::fchmod(FHandle, aMode) != 0)
            throw EFileSaveError(FFileName, errno, false);
        size_t done = 0;
        while (done < aText.size()) {
            const ssize_t n = ::write(FHandle, aText.data() + done, aText.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw EFileSaveError(FFileName, n < 0 ? errno : EIO, true);
            done += static_cast<size_t>(n);
        }
        if (::fsync(FHandle) != 0)
            throw EFileSaveError(FFileName, errno, true);
    }
    // Gives the complete file the name aName in the folder, which must be free; 0 or the error.
    int LinkAs(const std::string& aName) const {
        const int folder = FFolder.Handle;
        int done = -1;
        if (!FName.empty()) {
            done = ::linkat(folder, FName.c_str(), folder, aName.c_str(), 0);
        } else {
            const std::string self = "/proc/self/fd/" + std::to_string(FHandle);
            done = ::linkat(AT_FDCWD, self.c_str(), folder, aName.c_str(), AT_SYMLINK_FOLLOW);
            if (done != 0 && errno == ENOENT) // no /proc: where the kernel allows it, directly
                done = ::linkat(FHandle, "", folder, aName.c_str(), AT_EMPTY_PATH);
        }
        return done == 0 ? 0 : errno;
    }
    // Gives the complete file a temporary name when it has none yet. Raises the save error.
    void Name() {
        if (!FName.empty())
            return;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = RandomTempName(FFolder.Base);
            const int error = LinkAs(name);
            if (error == 0) {
                FName = std::move(name);
                return;
            }
            if (error != EEXIST)
                throw EFileSaveError(FFileName, error, false);
        }
        throw EFileSaveError(FFileName, EEXIST, false);
    }
    // Puts the named file in place of the folder's file. Raises the save error.
    void RenameIntoPlace() {
        // A second handle keeps the file locked until it is in place.
        const TFileHandle hold(::fcntl(FHandle, F_DUPFD_CLOEXEC, 0));
        if (::close(std::exchange(FHandle, -1)) != 0)
            throw EFileSaveError(FFileName, errno, true);
        if (::renameat(FFolder.Handle, FName.c_str(), FFolder.Handle, FFolder.Base.c_str()) != 0)
            throw EFileSaveError(FFileName, errno, false);
        FName.clear();
    }

private:
    const TFolder& FFolder;
    const std::string& FFileName;
    int FHandle = -1;
    std::string FName; // empty while the file has no name
};

// The file a save of aFileName replaces: through a symbolic link, with aThroughLink, the file
// it points to.
std::string SaveTarget(const std::string& aFileName, bool aThroughLink) {
    struct stat st {};
    if (aThroughLink && ::lstat(aFileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(aFileName.c_str(), nullptr)) {
            std::string target = real;
            std::free(real);
            return target;
        }
    }
    return aFileName;
}

} // namespace

void SaveFile(const std::string& aFileName, const std::string& aText,
              const TFileSaveOptions& aOptions) {
    if (aFileName.empty())
        throw EFileSaveError(aFileName, ENOENT, false);
    const std::string target = SaveTarget(aFileName, aOptions.ThroughLink);
    struct stat st {};
    mode_t mode = aOptions.Mode;
    if (aOptions.KeepMode && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;

    const TFolder folder(target, aFileName);
    TTempFile file(folder, aFileName, aOptions.NamedAtOnce);
    file.Write(aText, mode);
    file.Name();
    file.RenameIntoPlace();
    folder.Sync();
    folder.RemoveLeftovers();
}

bool SaveNewFile(const std::string& aFileName, const std::string& aText, mode_t aMode) {
    if (aFileName.empty())
        throw EFileSaveError(aFileName, ENOENT, false);
    const TFolder folder(aFileName, aFileName);
    {
        TTempFile file(folder, aFileName);
        file.Write(aText, aMode);
        const int error = file.LinkAs(folder.Base);
        if (error == EEXIST) {
            folder.RemoveLeftovers();
            return false;
        }
        if (error != 0)
            throw EFileSaveError(aFileName, error, false);
    }
    folder.Sync();
    folder.RemoveLeftovers();
    return true;
}

void RemoveSaveLeftovers(const std::string& aFileName, bool aThroughLink) noexcept {
    try {
        if (aFileName.empty())
            return;
        const TFolder folder(SaveTarget(aFileName, aThroughLink), aFileName);
        folder.RemoveLeftovers();
    } catch (...) {
        // A folder that cannot be opened keeps what is in it; the file is read all the same.
    }
}
