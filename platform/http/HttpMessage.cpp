#include "platform/http/HttpMessage.h"

#include <algorithm>
#include <cstring>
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

// The blank lines (CRLF pairs) at the start of aBuffer, which begin no request: some clients
// end a body with one.
size_t BlankLines(const std::string& aBuffer) noexcept {
    size_t blank = 0;
    while (blank + 1 < aBuffer.size() && aBuffer[blank] == '\r' && aBuffer[blank + 1] == '\n')
        blank += 2;
    return blank;
}

// Whether aBuffer, past its blank lines, begins a request: a lone CR may still be the start
// of another blank line.
bool BeginsRequest(const std::string& aBuffer, size_t aBlank) noexcept {
    const size_t rest = aBuffer.size() - aBlank;
    return rest > 1 || (rest == 1 && aBuffer[aBlank] != '\r');
}

} // namespace

// One message read in its steps: its start, its head up to the blank line, the head parsed,
// and its body.
template <bool isRequest> class TMessageRead {
public:
    TMessageRead(THttpReader& aReader, THttpMessage& aMessage, const THttpLimits& aLimits,
                 const TReadBounds& aBounds)
        : FReader(aReader), FBuffer(aReader.FBuffer), FMessage(aMessage), FLimits(aLimits),
          FBounds(aBounds), FWhat(aReader.FWhat), FParser(aMessage, aBounds.Body) {}

    bool Run() {
        if (!AwaitStart())
            return false;
        ParseHead(ReadHead());
        ReadBody();
        FMessage.KeepAlive = FParser.keep_alive();
        return true;
    }

private:
    // Waits for the first byte of the message (the first bound), telling whoever watches the
    // starts what each read brought; from that byte on, the message as a whole is bounded.
    bool AwaitStart() {
        FDeadline = EarlierOf(FBounds.Deadline, FBounds.FirstByteBy);
        bool begun = TakeStart();
        while (!begun) {
            const bool more = FReader.Fill(FDeadline);
            begun = more && TakeStart();
            if (!begun && FBounds.Starts != nullptr)
                FBounds.Starts->NoneBegun();
            if (!more)
                return false;
        }
        if (FBounds.Starts != nullptr)
            FBounds.Starts->Begun();
        FDeadline = FBounds.Deadline;
        if (FBounds.WholeMs > 0)
            FDeadline = EarlierOf(FDeadline, DeadlineIn(FBounds.WholeMs));
        return true;
    }

    // Drops the blank lines before a request; true once a byte of the message is there.
    bool TakeStart() {
        if constexpr (isRequest) {
            const size_t blank = BlankLines(FBuffer);
            const bool begins = BeginsRequest(FBuffer, blank);
            FBuffer.erase(0, blank);
            return begins;
        }
        return !FBuffer.empty();
    }

    // Reads up to the head's blank line, whatever the reads it comes in; the head's size.
    size_t ReadHead() {
        size_t scan = 0;
        size_t end;
        while ((end = FBuffer.find("\r\n\r\n", scan)) == std::string::npos) {
            if (FBuffer.size() > FLimits.MaxHeaderSize)
                break;
            scan = FBuffer.size() >= 3 ? FBuffer.size() - 3 : 0;
            if (!FReader.Fill(FDeadline))
                throw CutOff();
        }
        const size_t headSize = end == std::string::npos ? FBuffer.size() : end + 4;
        if (headSize > FLimits.MaxHeaderSize)
            throw EHttpMessageError(431, Format("HTTP %s header is larger than %zu bytes", FWhat,
                                                FLimits.MaxHeaderSize));
        SplitHead(FBuffer.data(), end + 2, FLimits, FWhat, FMessage);
        return headSize;
    }

    // Lets the parser check the head and learn the body's framing; takes a stated length
    // from the body's hold.
    void ParseHead(size_t aHeadSize) {
        FParser.header_limit(static_cast<std::uint32_t>(aHeadSize + 1));
        FParser.body_limit(FLimits.MaxBodySize);
        FParser.eager(true);
        size_t used = 0;
        while (used < aHeadSize && !FParser.is_header_done()) {
            error_code ec;
            const size_t n =
                FParser.put(boost::asio::buffer(FBuffer.data() + used, aHeadSize - used), ec);
            Check(ec);
            if (n == 0)
                Check(http::error::bad_line_ending); // a complete head that does not parse
            used += n;
        }
        FBuffer.erase(0, used);
        error_code ec;
        FParser.TakeStatedLength(ec);
        Check(ec);
    }

    // The parser bounds the head only. Past the head a put takes one chunk line (and the CRLF
    // that ends the chunk data before it) or chunk data, so that each chunk line's size is
    // known whatever reads it came in (see BoundChunkLine).
    void ReadBody() {
        FParser.eager(false);
        size_t taken = 0; // of FBuffer, erased before it is filled: chunks may be many and small
        while (!FParser.is_done()) {
            if (taken < FBuffer.size()) {
                const size_t n = PutBody(taken);
                taken += n;
                if (n > 0)
                    continue;
            }
            FBuffer.erase(0, taken);
            taken = 0;
            if (!FReader.Fill(FDeadline)) {
                if (EndsBodyAtClose())
                    break;
                throw CutOff();
            }
        }
        FBuffer.erase(0, taken);
    }

    // One put of the body's bytes from aFrom on; the bytes it took.
    size_t PutBody(size_t aFrom) {
        const std::uint64_t lines = FParser.ChunkLines();
        error_code ec;
        const size_t n =
            FParser.put(boost::asio::buffer(FBuffer.data() + aFrom, FBuffer.size() - aFrom), ec);
        Check(ec);
        if (FParser.ChunkLines() > lines)
            BoundChunkLine(n, lines > 0); // a line read whole
        else if (n == 0)
            BoundChunkLine(FBuffer.size() - aFrom, lines > 0); // the start of one
        return n;
    }

    // A chunk line with its CRLF may not pass the head's bound, nor the last chunk's line
    // with its trailer fields and the blank line that ends them. A line after chunk data
    // comes with the CRLF that ends that data.
    void BoundChunkLine(size_t aBytes, bool aAfterData) const {
        if (aBytes > FLimits.MaxHeaderSize + (aAfterData ? 2 : 0))
            throw EHttpMessageError(
                413, Format("HTTP %s has a chunk line or trailer larger than %zu bytes", FWhat,
                            FLimits.MaxHeaderSize));
    }

    // A body that runs to the close is whole only at a close that is no cut.
    bool EndsBodyAtClose() {
        if (!FParser.need_eof() || !FBuffer.empty() || FReader.FEndCut)
            return false;
        error_code ec;
        FParser.put_eof(ec);
        return !ec && FParser.is_done();
    }

    void Check(const error_code& aEc) const {
        if (!aEc || aEc == http::error::need_more)
            return;
        if (aEc == http::error::body_limit && FParser.OverBudget())
            throw EHttpMessageError(
                413, Format("HTTP %s bodies being read would hold more than %llu bytes", FWhat,
                            static_cast<unsigned long long>(FBounds.Body->Limit())));
        if (aEc == http::error::body_limit)
            throw EHttpMessageError(413,
                                    Format("HTTP %s body is larger than %llu bytes", FWhat,
                                           static_cast<unsigned long long>(FLimits.MaxBodySize)));
        if (aEc == http::error::header_limit)
            throw EHttpMessageError(431, Format("HTTP %s header is larger than %zu bytes", FWhat,
                                                FLimits.MaxHeaderSize));
        throw EHttpMessageError(400, Format("Invalid HTTP %s: %s", FWhat, aEc.message().c_str()));
    }

    EConnClosedGracefully CutOff() const {
        return EConnClosedGracefully(
            Format("Connection closed by the peer before the %s was complete", FWhat));
    }

    THttpReader& FReader;
    std::string& FBuffer;
    THttpMessage& FMessage;
    const THttpLimits& FLimits;
    const TReadBounds& FBounds;
    const char* FWhat;
    TFramer<isRequest> FParser;
    TDeadline FDeadline = 0;
};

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

bool THttpReader::HasPendingMessage() const noexcept {
    return BeginsRequest(FBuffer, BlankLines(FBuffer));
}

bool THttpReader::Read(THttpMessage& aMessage, bool aRequest, const THttpLimits& aLimits,
                       const TReadBounds& aBounds) {
    aMessage = THttpMessage();
    if (aRequest)
        return TMessageRead<true>(*this, aMessage, aLimits, aBounds).Run();
    return TMessageRead<false>(*this, aMessage, aLimits, aBounds).Run();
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
