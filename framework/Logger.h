// The logger chain: a thread-safe log sink, the log text format on a stream, log files,
// and the connection that logs through a referenced logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "framework/Connect.h"
#include "platform/core/Sync.h"

// Format switches of a stream logger; each value is its bit in the one-byte set.
enum TLogFormatFlag : uint8_t {
    lfInsertName = 0x01,     // log name and "-" at each line start and where the name changes
    lfInsertChannel = 0x02,  // channel mark at each line start and where the channel changes
    lfDivideNames = 0x04,    // a change of log name starts a new line
    lfDivideChannels = 0x08, // a change of channel starts a new line
    lfDivideStream = 0x10,   // OnDivideStream is asked before each character
    lfHexadecimal = 0x20,    // each character as two hex digits and a blank
    lfStamp = 0x40,          // time stamp and ")" at each line start
    lfAutoCR = 0x80,         // every entry ends with CR LF
};

// The set of format switches, stored in one byte.
class TLogFormatFlags {
public:
    constexpr TLogFormatFlags() noexcept = default;
    constexpr TLogFormatFlags(TLogFormatFlag aFlag) noexcept : FBits(aFlag) {}
    constexpr TLogFormatFlags(std::initializer_list<TLogFormatFlag> aFlags) noexcept {
        for (TLogFormatFlag f : aFlags)
            FBits = static_cast<uint8_t>(FBits | f);
    }
    static constexpr TLogFormatFlags FromByte(uint8_t aBits) noexcept {
        TLogFormatFlags r;
        r.FBits = aBits;
        return r;
    }

    constexpr uint8_t Bits() const noexcept { return FBits; }
    constexpr bool Contains(TLogFormatFlag aFlag) const noexcept { return (FBits & aFlag) != 0; }
    constexpr bool Empty() const noexcept { return FBits == 0; }
    constexpr void Include(TLogFormatFlag aFlag) noexcept {
        FBits = static_cast<uint8_t>(FBits | aFlag);
    }
    constexpr void Exclude(TLogFormatFlag aFlag) noexcept {
        FBits = static_cast<uint8_t>(FBits & ~aFlag);
    }

    friend constexpr TLogFormatFlags operator|(TLogFormatFlags a, TLogFormatFlags b) noexcept {
        return FromByte(static_cast<uint8_t>(a.FBits | b.FBits));
    }
    friend constexpr TLogFormatFlags operator&(TLogFormatFlags a, TLogFormatFlags b) noexcept {
        return FromByte(static_cast<uint8_t>(a.FBits & b.FBits));
    }
    friend constexpr TLogFormatFlags operator-(TLogFormatFlags a, TLogFormatFlags b) noexcept {
        return FromByte(static_cast<uint8_t>(a.FBits & ~b.FBits));
    }
    friend constexpr bool operator==(TLogFormatFlags a, TLogFormatFlags b) noexcept = default;

private:
    uint8_t FBits = 0;
};

constexpr TLogFormatFlags operator|(TLogFormatFlag a, TLogFormatFlag b) noexcept {
    return TLogFormatFlags(a) | TLogFormatFlags(b);
}

// Events; the first parameter is the sender.
using TAcceptChannelEvent = std::function<void(TComponent* Sender, const std::string& aLogName,
                                               uint8_t aChannel, bool& aAccept)>;
// May replace the text still to be formatted and move I (counted from 1, left within the text).
using TOnDivideStream =
    std::function<void(TComponent* Sender, const std::string& aLogName, uint8_t aChannel,
                       std::string& aText, int& I, bool& aDivide)>;
using TFormatLogEvent =
    std::function<void(TComponent* Sender, uint8_t aChannel, std::string& aText)>;

// The thread-safe log sink. An entry is a log name, a channel byte and a text; Log formats
// and writes it under the logger's lock, opening the sink for the one entry with AutoOpen.
class TLogger : public TConnection {
public:
    using TConnection::TConnection;

    // Any thread. The whole entry (open, format, write, close) runs under FLock.
    void Log(const std::string& aLogName, uint8_t aChannel, const std::string& aText);
    // The same through a reference that may be unset (then nothing happens).
    static void Log(TLogger* aLogger, const std::string& aLogName, uint8_t aChannel,
                    const std::string& aText) {
        if (aLogger)
            aLogger->Log(aLogName, aChannel, aText);
    }

    bool AutoOpen() const noexcept { return FAutoOpen.load(std::memory_order_acquire); }
    // Raises EConnectError "Connection is active" on an active logger.
    void SetAutoOpen(bool aValue);

    // Called in the logging thread, outside the lock.
    TAcceptChannelEvent AcceptChannel;

protected:
    // Writes one formatted text to the sink; called under FLock.
    virtual void WriteText(const std::string& S) = 0;
    // Turns one entry into the text to write; called under FLock.
    virtual std::string FormatText(const std::string& aLogName, uint8_t aChannel,
                                   std::string aText) = 0;

    // Re-entrant; descendants take it around anything a logging thread reads.
    mutable TCriticalSection FLock;

private:
    std::atomic<bool> FAutoOpen{false};
};

// Formats entries in the log text format and appends them to a stream that a descendant
// provides (and owns).
class TStreamLogger : public TLogger {
public:
    static constexpr TLogFormatFlags DefaultLogFlags = TLogFormatFlags::FromByte(0x2F);

    using TLogger::TLogger;

    // Under the lock: logging threads read both while they format. A setter called during an
    // entry waits for it, so an entry is formatted with one setting throughout.
    TLogFormatFlags LogFlags() const;
    void SetLogFlags(TLogFormatFlags aValue);
    // Output line length at which a line is broken; 0 = never, below 0 = after each character.
    int MaxLineLength() const;
    void SetMaxLineLength(int aValue);

    TOnDivideStream OnDivideStream;

    // The formatter state: characters on the current output line, and the log name and
    // channel of the last character formatted.
    int Col() const;
    std::string LastName() const;
    uint8_t LastChannel() const;

    // "%.2X)" and a blank unless lfHexadecimal is set.
    static std::string ChannelMark(uint8_t aChannel, TLogFormatFlags aFlags);

protected:
    void InternalOpen() override;
    void WriteText(const std::string& S) override;
    std::string FormatText(const std::string& aLogName, uint8_t aChannel,
                           std::string aText) override;
    virtual bool DoDivideStream(const std::string& aLogName, uint8_t aChannel, std::string& aText,
                                int& I);

    TStream* Stream() const noexcept { return FStream; }
    void SetStream(TStream* aStream) noexcept { FStream = aStream; }

private:
    TStream* FStream = nullptr; // not owned
    TLogFormatFlags FLogFlags = DefaultLogFlags;
    int FMaxLineLength = 80;
    uint8_t FLastChannel = 0;
    std::string FLastName;
    int FCol = 0;
};

// A stream logger that appends to the file LogFile; "NUL" is the null device.
class TFileLogger : public TStreamLogger {
public:
    using TStreamLogger::TStreamLogger;

    static constexpr const char* NullDeviceName = "NUL";

    const std::string& LogFile() const noexcept { return FLogFile; }
    // On an active logger: closes the old file and opens the new one (an empty name leaves
    // the logger inactive).
    void SetLogFile(const std::string& Value);

protected:
    void InternalOpen() override;
    void InternalClose() override;

private:
    std::string FLogFile;
    std::unique_ptr<TFileStream> FFile;
};

// A connection that logs through a referenced logger under its own LogName.
class TLogConnection : public TConnection {
public:
    using TConnection::TConnection;

    TLogger* Logger() const noexcept { return FLogger.Get(); }
    // Not owned: cleared when that logger is destroyed.
    void SetLogger(TLogger* aLogger);
    const std::string& LogName() const noexcept { return FLogName; }
    void SetLogName(const std::string& aValue) { FLogName = aValue; }

    // Called in the logging thread outside any lock; may rewrite each text.
    TFormatLogEvent OnFormatLog;

    void Log(uint8_t aChannel, const std::string& aText);
    // The whole content as one entry; the stream's position is left unchanged.
    void LogStream(uint8_t aChannel, TStream& aStream);

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    virtual void DoFormatLog(uint8_t aChannel, std::string& aText);

private:
    TComponentRef<TLogger> FLogger{*this};
    std::string FLogName;
};
