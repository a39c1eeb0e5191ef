/*
 * Stores header lines as whole "Name: value" strings and splits out a name or value on demand at
 * the first colon, trimming blanks and tabs. Name lookups go through NameIs, which compares ASCII
 * case-insensitively without copying, and SetValue builds on IndexOfName. Text and AppendHead
 * write each line with CR LF after reserving the exact size LinesSize computes. It also turns a
 * TLS method setting into its number and maps status codes to reason phrases.
 */
#include "platform/http/HttpCommon.h"

#include "platform/core/Classes.h"
#include "platform/http/HttpTransport.h"

namespace {

// Trims spaces and tabs only; an empty or all-blank string gives empty, and "  a b\t" gives "a b".
std::string TrimBlanks(const std::string& S) {
    size_t b = S.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = S.find_last_not_of(" \t");
    return S.substr(b, e - b + 1);
}

} // namespace

// The only bounds check: Names and ValueFromIndex reach their line through it, so a bad index
// raises EListError there too.
const std::string& TIdHeaderList::Strings(int aIndex) const {
    if (aIndex < 0 || aIndex >= Count())
        throw EListError(Format("List index out of bounds (%d)", aIndex));
    return FLines[static_cast<size_t>(aIndex)];
}

std::string TIdHeaderList::Names(int aIndex) const {
    const std::string& line = Strings(aIndex);
    size_t p = line.find(':');
    // A line without a colon is all name: "Foo " gives the name "Foo" and, through ValueFromIndex,
    // an empty value.
    return TrimBlanks(p == std::string::npos ? line : line.substr(0, p));
}

std::string TIdHeaderList::ValueFromIndex(int aIndex) const {
    const std::string& line = Strings(aIndex);
    size_t p = line.find(':');
    return p == std::string::npos ? std::string() : TrimBlanks(line.substr(p + 1));
}

namespace {

// Whether the line's name (before its first ":", blanks around it ignored) is aName,
// ignoring ASCII letter case; looked up for every header read, so it copies nothing.
bool NameIs(const std::string& aLine, const std::string& aName) noexcept {
    // Like Names, the name ends at the first colon or, without one, at the end of the line.
    size_t end = aLine.find(':');
    if (end == std::string::npos)
        end = aLine.size();
    size_t begin = 0;
    while (begin < end && (aLine[begin] == ' ' || aLine[begin] == '\t'))
        ++begin;
    while (end > begin && (aLine[end - 1] == ' ' || aLine[end - 1] == '\t'))
        --end;
    if (end - begin != aName.size())
        return false;
    // Folds only ASCII A-Z by adding 32; every other byte, non-ASCII included, must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (size_t i = 0; i < aName.size(); ++i)
        if (fold(aLine[begin + i]) != fold(aName[i]))
            return false;
    return true;
}

} // namespace

// The name is not checked for a colon, so a name holding one reads back split at that colon.
void TIdHeaderList::Add(std::string_view aName, std::string_view aValue) {
    std::string line;
    line.reserve(aName.size() + 2 + aValue.size());
    line.append(aName);
    line += ": ";
    line.append(aValue);
    FLines.push_back(std::move(line));
}

int TIdHeaderList::IndexOfName(const std::string& aName) const {
    for (int i = 0; i < Count(); ++i)
        if (NameIs(FLines[static_cast<size_t>(i)], aName))
            return i;
    return -1;
}

std::string TIdHeaderList::Values(const std::string& aName) const {
    int i = IndexOfName(aName);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TIdHeaderList::SetValue(const std::string& aName, const std::string& aValue) {
    int first = IndexOfName(aName);
    if (first < 0) {
        // An empty value for a name that is absent adds nothing.
        if (!aValue.empty())
            Add(aName, aValue);
        return;
    }
    // Walks down from the end so that each erase shifts only lines already visited, and the index
    // first stays valid for the steps after.
    for (int i = Count() - 1; i > first; --i)
        if (NameIs(FLines[static_cast<size_t>(i)], aName))
            FLines.erase(FLines.begin() + i);
    if (aValue.empty()) {
        FLines.erase(FLines.begin() + first);
        return;
    }
    std::string& line = FLines[static_cast<size_t>(first)];
    line.assign(aName);
    line += ": ";
    line += aValue;
}

namespace {

// Two bytes per line for its CR LF.
size_t LinesSize(const std::vector<std::string>& aLines) noexcept {
    size_t size = 0;
    for (const std::string& line : aLines)
        size += line.size() + 2;
    return size;
}

void AppendLines(std::string& aOut, const std::vector<std::string>& aLines) {
    for (const std::string& line : aLines) {
        aOut += line;
        aOut += "\r\n";
    }
}

} // namespace

std::string TIdHeaderList::Text() const {
    std::string r;
    r.reserve(LinesSize(FLines));
    AppendLines(r, FLines);
    return r;
}

void AppendHead(std::string& aOut, std::string_view aFirstLine, const TIdHeaderList& aHeaders,
                size_t aRoomAfter) {
    // One reservation covers the first line and its CR LF, every header line with its CR LF, the
    // closing CR LF and aRoomAfter, so the appends below do not grow aOut again.
    aOut.reserve(aOut.size() + aFirstLine.size() + 2 + LinesSize(aHeaders.Lines()) + 2 +
                 aRoomAfter);
    aOut += aFirstLine;
    aOut += "\r\n";
    AppendLines(aOut, aHeaders.Lines());
    aOut += "\r\n";
}

int SslMethodFromText(const std::string& aText) {
    // An empty setting means plain HTTP (0).
    if (aText.empty())
        return 0;
    int32_t method = 0;
    // Text that is not an integer is refused here; the range of an integer is checked by
    // kavu_http::CheckSslMethod, so both checks give the same message.
    if (!TryStrToInt(aText, method))
        throw ETlsConfigError(
            Format("Unsupported SSL method \"%s\" (0 is plain HTTP, 1 to 4 TLS)", aText.c_str()));
    kavu_http::CheckSslMethod(method);
    return method;
}

// Returns the phrases verbatim; any code not listed, such as 402 or 416, gives "Unknown Response
// Code".
std::string HTTPReasonPhrase(int aCode) {
    switch (aCode) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method not allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity To Long";
    case 414:
        return "Request-URI Too Long. 256 Chars max";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway timeout";
    case 505:
        return "HTTP version not supported";
    default:
        return "Unknown Response Code";
    }
}
