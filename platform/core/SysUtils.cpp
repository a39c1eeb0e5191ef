/*
 * Implements the run-time helpers declared beside it. ScanInt is the single integer reader, and
 * the Try functions apply its sign through ApplySign only when the whole text was valid.
 */
#include "platform/core/SysUtils.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

std::string Format(const char* aFormat, ...) {
    va_list args;
    va_start(args, aFormat);
    va_list copy;
    va_copy(copy, args);
    // The measuring pass uses up its va_list, so it runs on a copy.
    int n = std::vsnprintf(nullptr, 0, aFormat, copy);
    va_end(copy);
    std::string result;
    if (n > 0) {
        // One byte more is kept for the terminator and trimmed afterwards: Format("%d", 42)
        // measures 2, writes 3 bytes and returns "42". A count of zero or less gives an empty
        // string.
        result.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(result.data(), result.size(), aFormat, args);
        result.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return result;
}

std::string SysErrorMessage(int aError) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    return TrimSystemText(strerror_r(aError, buf, sizeof buf));
}

std::string TrimSystemText(std::string aText) {
    // For example, "Bad file descriptor.\n" becomes "Bad file descriptor".
    while (!aText.empty() &&
           (aText.back() == '.' || static_cast<unsigned char>(aText.back()) <= ' '))
        aText.pop_back();
    return aText;
}

int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

TIntScan ScanInt(const std::string& S, int aBits) noexcept {
    TIntScan r;
    size_t i = 0;
    // Only leading spaces are skipped: "  5" passes and "1 " fails.
    while (i < S.size() && S[i] == ' ')
        ++i;
    if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
        r.Negative = S[i] == '-';
        ++i;
    }
    if (i < S.size() && (S[i] == '$' || S[i] == 'x' || S[i] == 'X')) {
        r.Hex = true;
        ++i;
    } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
        r.Hex = true;
        i += 2;
    }
    const uint64_t top = aBits == 32 ? 0x80000000ull : 0x8000000000000000ull;
    // Hexadecimal text may use the whole bit width; decimal text must fit the signed range.
    const uint64_t limit = r.Hex ? top + (top - 1) : (r.Negative ? top : top - 1);
    const uint64_t base = r.Hex ? 16 : 10;
    bool any = false;
    for (; i < S.size(); ++i) {
        int d = HexDigitValue(S[i]);
        if (d < 0 || static_cast<uint64_t>(d) >= base)
            return r;
        // Rejects the digit that would pass limit, without overflowing. For "2147483648", the last
        // 8 meets Magnitude 214748364, which is greater than (2147483647 - 8) / 10 = 214748363.
        if (r.Magnitude > (limit - static_cast<uint64_t>(d)) / base)
            return r;
        r.Magnitude = r.Magnitude * base + static_cast<uint64_t>(d);
        any = true;
    }
    // Text with no digits, such as "", "-" or "$", leaves Complete false.
    r.Complete = any;
    return r;
}

namespace {

int64_t ApplySign(const TIntScan& aScan, int aBits) {
    if (aBits == 32) {
        // Unsigned negation keeps the minimum defined: 0x80000000 negates to itself and reads as
        // INT32_MIN. "$FFFFFFFF" reads as -1.
        uint32_t bits = static_cast<uint32_t>(aScan.Magnitude);
        return static_cast<int32_t>(aScan.Negative ? 0u - bits : bits);
    }
    uint64_t bits = aScan.Negative ? 0ull - aScan.Magnitude : aScan.Magnitude;
    return static_cast<int64_t>(bits);
}

} // namespace

bool TryStrToInt(const std::string& S, int32_t& aValue) {
    TIntScan scan = ScanInt(S, 32);
    if (!scan.Complete)
        return false;
    aValue = static_cast<int32_t>(ApplySign(scan, 32));
    return true;
}

bool TryStrToInt64(const std::string& S, int64_t& aValue) {
    TIntScan scan = ScanInt(S, 64);
    if (!scan.Complete)
        return false;
    aValue = ApplySign(scan, 64);
    return true;
}

int32_t StrToIntDef(const std::string& S, int32_t aDefault) {
    int32_t v = 0;
    return TryStrToInt(S, v) ? v : aDefault;
}

std::string IntToStr(int64_t aValue) {
    return std::to_string(aValue);
}

bool FileExists(const std::string& aName) {
    struct stat st {};
    // stat follows links, so a dangling link counts as absent.
    return !aName.empty() && ::stat(aName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ExpandFileName(const std::string& aName) {
    std::error_code ec;
    auto p = std::filesystem::absolute(aName, ec);
    if (ec)
        return aName;
    // The path is normalised by its text alone, with links unresolved. On failure the name comes
    // back unchanged.
    return p.lexically_normal().string();
}

std::string ChangeFileExt(const std::string& aName, const std::string& aExt) {
    size_t slash = aName.find_last_of('/');
    size_t dot = aName.find_last_of('.');
    // A dot before the last slash is no extension, so "/opt/k.d/prog" gets the extension appended.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return aName + aExt;
    return aName.substr(0, dot) + aExt;
}
