#include "platform/http/HttpMessage.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/core/Sync.h"

namespace kavu_http {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Beast checks the framing (start line, header syntax, Content-Length, chunks, limits);
// the head itself is kept as received, so the parser stores nothing but the body.
template <bool isRequest> class TFramer : public http::basic_parser<isRequest> {
public:
    TFramer(THttpMessage& aMessage, TBodyHold* aHold) : FMessage(aMessage), FHold(aHold) {}
    // The body passed what its hold could take.
    bool OverBudget() const noexcept { return FOverBudget; }
    // The chunk lines read whole, the last chunk's included.
    std::uint64_t ChunkLines() const noexcept { return FChunkLines; }
    // A stated length is taken from the hold whole once the head is read, before its bytes
    // come; a body of chunks, or one that runs to the close, as its bytes come.
    void TakeStatedLength(error_code& ec) {
        if (const auto length = this->content_length()) {
            FLengthTaken = true;
            Take(*length, ec);
        }
    }

private:
    using string_view = boost::beast::string_view;
    void on_request_impl(http::verb, string_view aMethod, string_view aTarget, int aVersion,
                         error_code&) override {
        FMessage.Method.assign(aMethod.data(), aMethod.size());
        FMessage.Target.assign(aTarget.data(), aTarget.size());
        FMessage.Version = aVersion;
    }
    void on_response_impl(int aCode, string_view, int aVersion, error_code&) override {
        FMessage.Status = aCode;
        FMessage.Version = aVersion;
    }
    void on_field_impl(http::field aField, string_view, string_view aValue, error_code&) override {
        if (aField == http::field::content_length) {
            FHasLength = true;
        } else if (aField == http::field::transfer_encoding) {
            FHasCoding = true;
            FChunkedLast = EndsWithChunked(aValue);
        }
    }
    // The parser takes a coding list that does not end in chunked for no body at all (or,
    // in an answer, for one that runs to the close) and lets Content-Length follow such a
    // list: a peer or proxy that reads these by the rules would find another message
    // boundary, so neither is taken.
    void on_header_impl(error_code& ec) override {
        if (FHasCoding && (FHasLength || (isRequest && !FChunkedLast)))
            ec = http::error::bad_transfer_encoding;
    }
    static bool EndsWithChunked(string_view aValue) {
        size_t end = aValue.size();
        while (end > 0 && (aValue[end - 1] == ' ' || aValue[end - 1] == '\t'))
            --end;
        size_t begin = end;
        while (begin > 0 && aValue[begin - 1] != ',' && aValue[begin - 1] != ' ' &&
               aValue[begin - 1] != '\t')
            --begin;
        return boost::beast::iequals(aValue.substr(begin, end - begin), "chunked");
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& aLength, error_code&) override {
        if (aLength)
            FMessage.Body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*aLength, 1 << 20)));
    }
    size_t on_body_impl(string_view aData, error_code& ec) override {
        if (!FLengthTaken && !Take(aData.size(), ec))
            return 0;
        FMessage.Body.append(aData.data(), aData.size());
        return aData.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override { ++FChunkLines; }
    size_t on_chunk_body_impl(std::uint64_t, string_view aData, error_code& ec) override {
        if (!Take(aData.size(), ec))
            return 0;
        FMessage.Body.append(aData.data(), aData.size());
        return aData.size();
    }
    bool Take(std::uint64_t aBytes, error_code& ec) {
        if (FHold == nullptr || aBytes == 0 || FHold->Take(aBytes))
            return true;
        FOverBudget = true;
        ec = http::error::body_limit;
        return false;
    }
    void on_finish_impl(error_code&) override {}

    THttpMessage& FMessage;
    TBodyHold* FHold;
    bool FOverBudget = false;
    std::uint64_t FChunkLines = 0;
    bool FLengthTaken = false;
    bool FHasLength = false;
    bool FHasCoding = false;
    bool FChunkedLast = false;
};

// Splits the head (without its blank line) into the first line and the header lines.
void SplitHead(const char* aHead, size_t aSize, const THttpLimits& aLimits, const char* aWhat,
               THttpMessage& aMessage) {
    const std::string_view head(aHead, aSize);
    std::vector<std::string> lines;
    lines.reserve(16);
    size_t pos = 0;
    bool first = true;
    while (pos < aSize) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = aSize;
        const std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        if (aLimits.MaxLineLength > 0 && line.size() > aLimits.MaxLineLength)
            throw EHttpMessageError(431, Format("HTTP %s has a header line longer than %zu bytes",
                                                aWhat, aLimits.MaxLineLength));
        if (first) {
            aMessage.FirstLine.assign(line);
            first = false;
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
            lines.back().append(line); // a folded line continues the one before
        } else {
            lines.emplace_back(line);
        }
    }
    for (std::string& line : lines)
        aMessage.Headers.Add(std::move(line));
}

template <bool isRequest>
bool ReadWith(THttpMessage& aMessage, const THttpLimits& aLimits, std::string& aBuffer,
              const char* aWhat, const TReadBounds& aBounds,
              const std::function<bool(TDeadline)>& aFill,
              const std::function<bool(TDeadline)>& aWaitReadable, const bool& aEndCut) {
    TDeadline deadline = EarlierOf(aBounds.Deadline, aBounds.FirstByteBy);
    // The connection stops waiting before bytes that have arrived are taken, so that a
    // newcomer never takes over a connection whose next request is being read; one taken
    // over already reads nothing more.
    int64_t waitingSince = 0; // the mark this read took, while no message has begun
    auto claim = [&] {
        if (aBounds.Waiting == nullptr)
            return;
        int64_t since = aBounds.Waiting->load();
        while (since != 0 && since != kWaitTakenOver &&
               !aBounds.Waiting->compare_exchange_weak(since, 0)) {
        }
        if (since == kWaitTakenOver)
            throw ESocketError("Connection taken over by a newcomer");
        if (since != 0)
            waitingSince = since;
    };
    // What arrived began no message (blank lines, the end): the connection waits still, or
    // from now on when it was taken for busy with bytes that turned out to begin none.
    auto unclaim = [&] {
        int64_t busy = 0;
        if (aBounds.Waiting != nullptr)
            aBounds.Waiting->compare_exchange_strong(
                busy, waitingSince != 0 ? waitingSince : std::max<int64_t>(1, MonotonicMs()));
        waitingSince = 0;
    };
    auto started = [&] {
        claim();
        waitingSince = 0;
        deadline = aBounds.Deadline;
        if (aBounds.WholeMs > 0)
            deadline = EarlierOf(deadline, DeadlineIn(aBounds.WholeMs));
    };
    auto cutOff = [&] {
        return EConnClosedGracefully(
            Format("Connection closed by the peer before the %s was complete", aWhat));
    };
    // Blank lines before a request (some clients end a body with one) are dropped: only
    // another byte starts the message and its bound.
    bool begun = false;
    auto begin = [&] {
        if constexpr (isRequest) {
            size_t blank = 0;
            while (blank + 1 < aBuffer.size() && aBuffer[blank] == '\r' &&
                   aBuffer[blank + 1] == '\n')
                blank += 2;
            aBuffer.erase(0, blank);
            if (aBuffer.size() == 1 && aBuffer[0] == '\r')
                return; // the rest of a blank line may follow
        }
        if (!aBuffer.empty()) {
            begun = true;
            started();
        }
    };
    begin();

    // The head, up to its blank line, whatever the reads it comes in.
    size_t scan = 0;
    size_t end;
    while ((end = aBuffer.find("\r\n\r\n", scan)) == std::string::npos) {
        if (aBuffer.size() > aLimits.MaxHeaderSize)
            break;
        scan = aBuffer.size() >= 3 ? aBuffer.size() - 3 : 0;
        if (!begun && aBounds.Waiting != nullptr && aWaitReadable(deadline))
            claim();
        if (!aFill(deadline)) {
            if (!begun) {
                unclaim();
                return false;
            }
            throw cutOff();
        }
        if (!begun) {
            begin();
            if (!begun)
                unclaim();
        }
    }
    const size_t headSize = end == std::string::npos ? aBuffer.size() : end + 4;
    if (headSize > aLimits.MaxHeaderSize)
        throw EHttpMessageError(
            431, Format("HTTP %s header is larger than %zu bytes", aWhat, aLimits.MaxHeaderSize));
    SplitHead(aBuffer.data(), end + 2, aLimits, aWhat, aMessage);

    TFramer<isRequest> parser(aMessage, aBounds.Body);
    parser.header_limit(static_cast<std::uint32_t>(headSize + 1));
    parser.body_limit(aLimits.MaxBodySize);
    parser.eager(true);
    auto check = [&](const error_code& aEc) {
        if (!aEc || aEc == http::error::need_more)
            return;
        if (aEc == http::error::body_limit && parser.OverBudget())
            throw EHttpMessageError(
                413, Format("HTTP %s bodies being read would hold more than %llu bytes", aWhat,
                            static_cast<unsigned long long>(aBounds.Body->Limit())));
        if (aEc == http::error::body_limit)
            throw EHttpMessageError(413,
                                    Format("HTTP %s body is larger than %llu bytes", aWhat,
                                           static_cast<unsigned long long>(aLimits.MaxBodySize)));
        if (aEc == http::error::header_limit)
            throw EHttpMessageError(431, Format("HTTP %s header is larger than %zu bytes", aWhat,
                                                aLimits.MaxHeaderSize));
        throw EHttpMessageError(400, Format("Invalid HTTP %s: %s", aWhat, aEc.message().c_str()));
    };
    size_t used = 0;
    while (used < headSize && !parser.is_header_done()) {
        error_code ec;
        const size_t n =
            parser.put(boost::asio::buffer(aBuffer.data() + used, headSize - used), ec);
        check(ec);
        if (n == 0)
            check(http::error::bad_line_ending); // a complete head that does not parse
        used += n;
    }
    aBuffer.erase(0, used);
    {
        error_code ec;
        parser.TakeStatedLength(ec);
        check(ec);
    }

    // The parser bounds the head only. A chunk line with its CRLF may not pass the head's
    // bound, nor the last chunk's line with its trailer fields and the blank line that ends
    // them. Past the head a put takes one such line (and the CRLF that ends the chunk data
    // before it) or chunk data, so that a line's size is known whatever reads it came in.
    parser.eager(false);
    auto boundChunkLine = [&](size_t aBytes, bool aAfterData) {
        if (aBytes > aLimits.MaxHeaderSize + (aAfterData ? 2 : 0))
            throw EHttpMessageError(
                413, Format("HTTP %s has a chunk line or trailer larger than %zu bytes", aWhat,
                            aLimits.MaxHeaderSize));
    };
    size_t taken = 0; // of aBuffer, erased before it is filled: chunks may be many and small
    while (!parser.is_done()) {
        if (taken < aBuffer.size()) {
            const std::uint64_t lines = parser.ChunkLines();
            error_code ec;
            const size_t n =
                parser.put(boost::asio::buffer(aBuffer.data() + taken, aBuffer.size() - taken), ec);
            check(ec);
            if (parser.ChunkLines() > lines)
                boundChunkLine(n, lines > 0); // a line read whole
            else if (n == 0)
                boundChunkLine(aBuffer.size() - taken, lines > 0); // the start of one
            taken += n;
            if (n > 0)
                continue;
        }
        aBuffer.erase(0, taken);
        taken = 0;
        if (!aFill(deadline)) {
            error_code ec;
            // A body that runs to the close is whole only at a close that is no cut.
            if (parser.need_eof() && aBuffer.empty() && !aEndCut) {
                parser.put_eof(ec);
                if (!ec && parser.is_done())
                    break;
            }
            throw cutOff();
        }
    }
    aBuffer.erase(0, taken);
    aMessage.KeepAlive = parser.keep_alive();
    return true;
}

} // namespace

THttpReader::THttpReader(TTransport& aTransport, size_t aReadSize, const char* aWhat)
    : FTransport(aTransport), FChunkSize(aReadSize > 0 ? aReadSize : 1), FWhat(aWhat) {}

bool THttpReader::Fill(TDeadline aDeadline) {
    if (!FChunk)
        FChunk.reset(new char[FChunkSize]); // not zeroed: it is written before it is read
    const size_t n = FTransport.ReadSome(FChunk.get(), FChunkSize, aDeadline);
    if (n == 0) {
        FEndCut = FTransport.EndWasCut();
        return false;
    }
    FBuffer.append(FChunk.get(), n);
    return true;
}

bool THttpReader::Read(THttpMessage& aMessage, bool aRequest, const THttpLimits& aLimits,
                       const TReadBounds& aBounds) {
    aMessage = THttpMessage();
    const std::function<bool(TDeadline)> fill = [this](TDeadline d) { return Fill(d); };
    const std::function<bool(TDeadline)> waitReadable = [this](TDeadline d) {
        return FTransport.WaitReadable(d);
    };
    if (aRequest)
        return ReadWith<true>(aMessage, aLimits, FBuffer, FWhat, aBounds, fill, waitReadable,
                              FEndCut);
    return ReadWith<false>(aMessage, aLimits, FBuffer, FWhat, aBounds, fill, waitReadable, FEndCut);
}

bool TBodyBudget::Take(uint64_t aBytes) noexcept {
    uint64_t held = FHeld.load();
    do {
        if (FLimit > 0 && (aBytes > FLimit || held > FLimit - aBytes))
            return false;
    } while (!FHeld.compare_exchange_weak(held, held + aBytes));
    return true;
}

void TBodyBudget::Give(uint64_t aBytes) noexcept {
    FHeld.fetch_sub(aBytes);
}

bool TBodyHold::Take(uint64_t aBytes) noexcept {
    const uint64_t body = FBody + aBytes;
    if (body > FBudget.UncountedSize()) {
        // Past the free size the body counts whole, what came before included.
        if (!FBudget.Take(body - FHeld))
            return false;
        FHeld = body;
    }
    FBody = body;
    return true;
}

void TBodyHold::Release() noexcept {
    FBudget.Give(FHeld);
    FHeld = 0;
    FBody = 0;
}

} // namespace kavu_http
