/*
 * Writes log entries: TLogger::Log filters an entry, opens the logger for it when needed, writes
 * the text FormatText builds and restores the earlier open state. TStreamLogger lays each
 * character into lines with optional stamps, log names, channel marks and breaks, keeping the
 * column, last name and last channel between entries under FLock. TFileLogger supplies a file
 * stream that is appended to, or none for the null device. TLogConnection forwards text and whole
 * streams to its logger.
 */
#include "framework/Logger.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "framework/AuxStr.h"
#include "platform/core/DateTime.h"

namespace {

const char* const CRLF = "\r\n";

void AppendHex(std::string& aOut, uint8_t aByte) {
    aOut += HexDigits[aByte >> 4];
    aOut += HexDigits[aByte & 0x0F];
}

// Creates an empty file readable by the owner only. O_EXCL: a file that appeared since the
// existence check belongs to someone else and is never truncated.
void CreateEmptyFile(const std::string& aPath) {
    int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST)
            return;
        throw EFCreateError(
            Format("Cannot create file \"%s\". %s", aPath.c_str(), SysErrorMessage(err).c_str()));
    }
    ::close(fd);
}

} // namespace

// ---------------------------------------------------------------------------
// TLogger

void TLogger::SetAutoOpen(bool aValue) {
    CheckInactive();
    FAutoOpen.store(aValue, std::memory_order_release);
}

void TLogger::Log(const std::string& aLogName, uint8_t aChannel, const std::string& aText) {
    // An inactive logger without auto-open drops entries without asking AcceptChannel.
    if (!Active() && !AutoOpen())
        return;
    if (AcceptChannel) {
        bool accept = true;
        // The handler runs before the lock is taken and may veto the entry by clearing accept.
        AcceptChannel(this, aLogName, aChannel, accept);
        if (!accept)
            return;
    }
    // The lock spans opening, formatting, writing and restoring the state, so entries from several
    // threads never interleave in the output.
    std::lock_guard<TCriticalSection> guard(FLock);
    const bool wasActive = Active();
    Open();
    try {
        WriteText(FormatText(aLogName, aChannel, aText));
    } catch (...) {
        // The entry's own failure is what the caller needs to see.
        try {
            SetActive(wasActive);
        } catch (...) {
        }
        throw;
    }
    // An auto-opened logger closes again after every entry; one that was already open stays open.
    SetActive(wasActive);
}

// ---------------------------------------------------------------------------
// TStreamLogger

TLogFormatFlags TStreamLogger::LogFlags() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FLogFlags;
}

void TStreamLogger::SetLogFlags(TLogFormatFlags aValue) {
    std::lock_guard<TCriticalSection> guard(FLock);
    FLogFlags = aValue;
}

int TStreamLogger::MaxLineLength() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FMaxLineLength;
}

void TStreamLogger::SetMaxLineLength(int aValue) {
    std::lock_guard<TCriticalSection> guard(FLock);
    FMaxLineLength = aValue;
}

int TStreamLogger::Col() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FCol;
}

std::string TStreamLogger::LastName() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FLastName;
}

uint8_t TStreamLogger::LastChannel() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FLastChannel;
}

std::string TStreamLogger::ChannelMark(uint8_t aChannel, TLogFormatFlags aFlags) {
    std::string s;
    AppendHex(s, aChannel);
    // Channel 5 gives "05) "; in hexadecimal mode the blank is left out because every hex byte
    // already ends in one.
    s += aFlags.Contains(lfHexadecimal) ? ")" : ") ";
    return s;
}

void TStreamLogger::InternalOpen() {
    if (!FStream)
        return;
    // Positions at the end, so entries are appended to what the stream already holds.
    FStream->Seek(0, TSeekOrigin::soEnd);
}

void TStreamLogger::WriteText(const std::string& S) {
    // With no stream, as for the null device, the text is discarded.
    if (S.empty() || !FStream)
        return;
    FStream->WriteBuffer(S.data(), static_cast<int64_t>(S.size()));
}

bool TStreamLogger::DoDivideStream(const std::string& aLogName, uint8_t aChannel,
                                   std::string& aText, int& I) {
    bool divide = false;
    if (OnDivideStream)
        OnDivideStream(this, aLogName, aChannel, aText, I, divide);
    return divide;
}

std::string TStreamLogger::FormatText(const std::string& aLogName, uint8_t aChannel,
                                      std::string aText) {
    const TLogFormatFlags flags = FLogFlags;
    const int maxLen = FMaxLineLength;
    // Work on copies so that a failing handler leaves the state as the output left it.
    // The last name and channel are the entry's own from its first character on, so they
    // are compared once.
    int col = FCol;
    bool otherName = aLogName != FLastName;
    bool otherChannel = aChannel != FLastChannel;

    std::string r;
    r.reserve(aText.size() * (flags.Contains(lfHexadecimal) ? 3 : 1) + 2);
    auto append = [&](const std::string& s) {
        r += s;
        col += static_cast<int>(s.size());
    };

    int I = 1;
    while (I <= static_cast<int>(aText.size())) {
        // Records whether the line was already empty before a divide, so a divide at the start of
        // a line adds no blank line.
        bool atStart = col == 0;

        bool divide = false;
        // otherName and otherChannel are cleared after the first character, so name and channel
        // divides happen only at an entry's start, while the stream handler is asked before every
        // character.
        if (flags.Contains(lfDivideNames) && otherName)
            divide = true;
        else if (flags.Contains(lfDivideChannels) && otherChannel)
            divide = true;
        else if (flags.Contains(lfDivideStream) && DoDivideStream(aLogName, aChannel, aText, I))
            divide = true;
        if (divide) {
            col = 0;
            atStart = false;
        }

        const bool newLine = col == 0;
        if (newLine) {
            if (!atStart)
                r += CRLF;
            if (flags.Contains(lfStamp))
                append(DateTimeToStr(Now()) + ")");
        }

        // The name is repeated on every new line and whenever it changed; the channel mark then
        // follows it rather than standing alone.
        if (flags.Contains(lfInsertName) && (otherName || newLine)) {
            append(aLogName + "-");
            if (flags.Contains(lfInsertChannel))
                append(ChannelMark(aChannel, flags));
        } else if (flags.Contains(lfInsertChannel) && (otherChannel || newLine)) {
            append(ChannelMark(aChannel, flags));
        }
        otherName = otherChannel = false;

        // A divide handler may have shortened the text or moved I.
        if (I < 1 || I > static_cast<int>(aText.size()))
            throw Exception(Format("Text index out of bounds (%d)", I));
        const auto c = static_cast<uint8_t>(aText[static_cast<size_t>(I - 1)]);
        if (flags.Contains(lfHexadecimal)) {
            AppendHex(r, c);
            r += ' ';
            // Each byte takes two hex digits and a blank, hence three columns.
            col += 3;
        } else {
            r += static_cast<char>(c);
            col += 1;
        }
        ++I;

        // A line filled by the last character is ended at once as well (unless lfAutoCR
        // ends it below), so the next entry never continues on it without a break.
        if (maxLen != 0 && col >= maxLen &&
            (I <= static_cast<int>(aText.size()) || !flags.Contains(lfAutoCR))) {
            r += CRLF;
            col = 0;
        }
    }

    if (flags.Contains(lfAutoCR)) {
        r += CRLF;
        col = 0;
    }
    FCol = col;
    FLastChannel = aChannel;
    FLastName = aLogName;
    return r;
}

// ---------------------------------------------------------------------------
// TFileLogger

void TFileLogger::SetLogFile(const std::string& Value) {
    std::lock_guard<TCriticalSection> guard(FLock);
    // While streaming in, the name is only stored; opening is left to Loaded.
    if (IsLoading()) {
        FLogFile = Value;
        return;
    }
    if (Value == FLogFile)
        return;
    const bool wasActive = Active();
    // A changed name closes the old file and, when the logger was open, reopens with the new one;
    // an empty name leaves the logger closed.
    if (wasActive)
        Close();
    FLogFile = Value;
    if (!Value.empty())
        SetActive(wasActive);
}

void TFileLogger::InternalOpen() {
    std::lock_guard<TCriticalSection> guard(FLock);
    if (FLogFile == NullDeviceName) {
        // Nothing written there is kept: an entry on an auto-opened logger then costs no
        // open and close of the device.
        SetStream(nullptr);
        return;
    }
    // A missing file is first created empty with owner-only access; an existing one is opened as
    // it is and appended to.
    if (!FileExists(FLogFile))
        CreateEmptyFile(FLogFile);
    // Other processes may read the file meanwhile; a deny-write share has no mandatory
    // counterpart here.
    FFile = std::make_unique<TFileStream>(FLogFile, fmOpenWrite);
    SetStream(FFile.get());
    // The base InternalOpen then seeks to the end of this stream.
    TStreamLogger::InternalOpen();
}

void TFileLogger::InternalClose() {
    std::lock_guard<TCriticalSection> guard(FLock);
    // The stream pointer is cleared before the file it refers to is freed.
    SetStream(nullptr);
    FFile.reset();
}

// ---------------------------------------------------------------------------
// TLogConnection

void TLogConnection::SetLogger(TLogger* aLogger) {
    FLogger.Set(aLogger);
}

void TLogConnection::Notification(TComponent* AComponent, TOperation Operation) {
    TConnection::Notification(AComponent, Operation);
    if (Operation == TOperation::opRemove)
        FLogger.Forget(AComponent);
}

void TLogConnection::DoFormatLog(uint8_t aChannel, std::string& aText) {
    if (OnFormatLog)
        OnFormatLog(this, aChannel, aText);
}

void TLogConnection::Log(uint8_t aChannel, const std::string& aText) {
    std::string S = aText;
    // OnFormatLog edits a copy, so the caller's text stays unchanged.
    DoFormatLog(aChannel, S);
    TLogger::Log(FLogger.Get(), FLogName, aChannel, S);
}

void TLogConnection::LogStream(uint8_t aChannel, TStream& aStream) {
    const int64_t pos = aStream.Position();
    std::string text;
    try {
        // The whole stream is logged from its start, whatever its current position.
        aStream.SetPosition(0);
        const int64_t size = aStream.Size();
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            aStream.ReadBuffer(text.data(), size);
        }
    } catch (...) {
        // The caller's position is restored whether or not the read fails, and it is already
        // restored before the text is logged.
        aStream.SetPosition(pos);
        throw;
    }
    aStream.SetPosition(pos);
    Log(aChannel, text);
}
