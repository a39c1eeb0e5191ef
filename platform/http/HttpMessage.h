// Internal to platform/http. The one reader of HTTP/1.x messages for the client and the
// server: it takes a request or an answer from a transport, keeps its head as received for
// the logs, and bounds its size and the time it may take.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/HttpCommon.h"
#include "platform/http/HttpTransport.h"

namespace kavu_http {

// A message the reader refuses; Status is the answer a server gives it (400, 413, 431).
class EHttpMessageError : public EHttpError {
public:
    using EHttpError::EHttpError;
};

struct THttpMessage {
    std::string FirstLine; // the request line or status line as received
    TIdHeaderList Headers; // as received, folded lines joined
    // Request: the method as received and the target. Answer: the status.
    std::string Method;
    std::string Target;
    int Status = 0;
    int Version = 11; // 10 or 11
    std::string Body;
    // Whether the connection may carry a further message after this one.
    bool KeepAlive = false;
};

struct THttpLimits {
    size_t MaxHeaderSize = 64 * 1024; // the head, first line to blank line
    size_t MaxLineLength = 0;         // one line of the head; 0: only the head's bound
    uint64_t MaxBodySize = 8 * 1024 * 1024;
};

// The bytes that the bodies being read on the connections of one server may hold together.
// A body of up to aFree bytes takes nothing of it; a larger one counts whole.
class TBodyBudget {
public:
    explicit TBodyBudget(uint64_t aLimit, uint64_t aFree = 0) : FLimit(aLimit), FFree(aFree) {}
    // False, taking nothing, when aBytes more would pass the limit.
    bool Take(uint64_t aBytes) noexcept;
    void Give(uint64_t aBytes) noexcept;
    uint64_t Limit() const noexcept { return FLimit; }
    uint64_t UncountedSize() const noexcept { return FFree; }
    uint64_t Held() const noexcept { return FHeld.load(); }

private:
    const uint64_t FLimit;
    const uint64_t FFree;
    std::atomic<uint64_t> FHeld{0};
};

// What one message's body holds of a budget; given back when the hold goes.
class TBodyHold {
public:
    explicit TBodyHold(TBodyBudget& aBudget) : FBudget(aBudget) {}
    ~TBodyHold() { Release(); }
    TBodyHold(const TBodyHold&) = delete;
    TBodyHold& operator=(const TBodyHold&) = delete;
    // aBytes more of the body: false, taking nothing, when the budget cannot take them.
    bool Take(uint64_t aBytes) noexcept;
    void Release() noexcept;
    uint64_t Limit() const noexcept { return FBudget.Limit(); }

private:
    TBodyBudget& FBudget;
    uint64_t FBody = 0; // of the body so far
    uint64_t FHeld = 0; // of the budget
};

// Told by the reader whether what arrived for the next message began one. A server keeps
// its connections' waiting marks with it; the reader knows nothing of them.
class TMessageStarts {
public:
    // Bytes of a message have arrived: called once, before any of them is parsed. May raise
    // to end the read (the connection reads nothing more).
    virtual void Begun() = 0;
    // What a read took began no message: blank lines, or the end of the connection.
    virtual void NoneBegun() noexcept = 0;

protected:
    ~TMessageStarts() = default;
};

// How long one message may take.
struct TReadBounds {
    TDeadline Deadline = 0;    // the whole message by then (0: none)
    int WholeMs = 0;           // from its first byte to its last (0: none)
    TDeadline FirstByteBy = 0; // its first byte by then (0: none)
    TMessageStarts* Starts = nullptr;
    // The body's bytes are taken from it (a known length at once, chunks as they come).
    TBodyHold* Body = nullptr;
};

class THttpReader {
public:
    THttpReader(TTransport& aTransport, size_t aReadSize, const char* aWhat);

    // Reads one message within aBounds. False when the peer ended the connection before any
    // byte of it. Raises EHttpMessageError for a message that breaks the rules or the limits
    // (a body the hold cannot take included), EConnClosedGracefully for one cut off, and the
    // transport's errors (EReadTimeout at a bound).
    bool Read(THttpMessage& aMessage, bool aRequest, const THttpLimits& aLimits,
              const TReadBounds& aBounds);
    // Bytes received past the last message.
    bool HasPending() const noexcept { return !FBuffer.empty(); }
    // Of them, bytes that begin a message (more than blank lines).
    bool HasPendingMessage() const noexcept;

private:
    template <bool isRequest> friend class TMessageRead;
    bool Fill(TDeadline aDeadline);

    TTransport& FTransport;
    std::unique_ptr<char[]> FChunk;
    size_t FChunkSize;
    const char* FWhat; // "HTTP request" or "HTTP answer", for the messages
    std::string FBuffer;
    bool FEndCut = false; // the last Fill found the end, without TLS's close
};

} // namespace kavu_http
