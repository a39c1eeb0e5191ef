// Saving a file whole: its new contents are written to a new file in the same folder and put in
// place at once, so a reader sees the old file or the new one and never half of either. Where
// the file system offers O_TMPFILE the new file has no name until it is complete, so a save
// killed while writing leaves nothing behind; elsewhere it is named "<file>.saving-XXXXXX" (six
// letters or digits) at once. Every save removes the files of that pattern that saves of the
// same file, killed before they were done, left: regular files of this user's only, never
// following a link, and never the new file of a save going on, which it holds locked. A
// program removes them too when it reads the file at its start (RemoveSaveLeftovers).
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/core/SysUtils.h"

// A file handle, closed when it goes.
class TFileHandle {
public:
    explicit TFileHandle(int aHandle = -1) noexcept : FHandle(aHandle) {}
    ~TFileHandle();
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    int Get() const noexcept { return FHandle; }

private:
    int FHandle;
};

// A save that failed; ErrorCode() is the system's error number. The old file is as it was.
class EFileSaveError : public EOSError {
public:
    EFileSaveError(const std::string& aFileName, int aError, bool aWriting);
    // Whether writing the new file's contents failed (write, flush or close), rather than
    // making it or putting it in place.
    bool Writing() const noexcept { return FWriting; }

private:
    bool FWriting;
};

struct TFileSaveOptions {
    // The saved file's permission bits, whatever the umask.
    mode_t Mode = 0600;
    // A regular file that is there already keeps its permission bits instead.
    bool KeepMode = false;
    // Through a symbolic link the file it points to is replaced, not the link.
    bool ThroughLink = false;
    // For tests: the new file is named at once, as where the file system has no O_TMPFILE.
    bool NamedAtOnce = false;
};

// Replaces aFileName, or makes it, by a file holding aText. Raises EFileSaveError.
void SaveFile(const std::string& aFileName, const std::string& aText,
              const TFileSaveOptions& aOptions = {});

// Makes aFileName holding aText with the permission bits aMode unless something is there under
// that name already (a file another process made first, say), which is left as it is; false
// then. Raises EFileSaveError.
bool SaveNewFile(const std::string& aFileName, const std::string& aText, mode_t aMode);

// Removes what saves of aFileName killed before they were done left, as every save does; for
// a program reading the file at its start, so that they do not wait for its next save. With
// aThroughLink, as a save through a link, beside the file a symbolic link points to. Failures
// are ignored: a folder that cannot be changed is read all the same.
void RemoveSaveLeftovers(const std::string& aFileName, bool aThroughLink = false) noexcept;
