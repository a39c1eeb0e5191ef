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
    int n = std::vsnprintf(nullptr, 0, aFormat, copy);
    va_end(copy);
    std::string result;
    if (n > 0) {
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
    std::string text = strerror_r(aError, buf, sizeof buf);
    while (!text.empty() && (text.back() == '.' || static_cast<unsigned char>(text.back()) <= ' '))
        text.pop_back();
    return text;
}

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Shared parser: aBits is 32 or 64.
bool ParseInt(const std::string& S, int aBits, int64_t& aValue) {
    size_t i = 0;
    while (i < S.size() && S[i] == ' ')
        ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
        negative = S[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < S.size() && (S[i] == '$' || S[i] == 'x' || S[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= S.size())
        return false;
    const uint64_t limitUnsigned = aBits == 32 ? 0xFFFFFFFFull : UINT64_MAX;
    const uint64_t limitSigned = aBits == 32 ? 0x80000000ull : 0x8000000000000000ull;
    uint64_t value = 0;
    for (; i < S.size(); ++i) {
        int d = DigitValue(S[i]);
        if (d < 0 || (!hex && d > 9))
            return false;
        uint64_t base = hex ? 16 : 10;
        if (value > (limitUnsigned - static_cast<uint64_t>(d)) / base)
            return false;
        value = value * base + static_cast<uint64_t>(d);
    }
    if (!hex && value > (negative ? limitSigned : limitSigned - 1))
        return false;
    if (aBits == 32) {
        uint32_t bits = static_cast<uint32_t>(value);
        if (negative)
            bits = 0u - bits;
        aValue = static_cast<int32_t>(bits);
    } else {
        uint64_t bits = negative ? 0ull - value : value;
        aValue = static_cast<int64_t>(bits);
    }
    return true;
}

} // namespace

bool TryStrToInt(const std::string& S, int32_t& aValue) {
    int64_t v = 0;
    if (!ParseInt(S, 32, v))
        return false;
    aValue = static_cast<int32_t>(v);
    return true;
}

bool TryStrToInt64(const std::string& S, int64_t& aValue) {
    return ParseInt(S, 64, aValue);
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
    return !aName.empty() && ::stat(aName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ExpandFileName(const std::string& aName) {
    std::error_code ec;
    auto p = std::filesystem::absolute(aName, ec);
    if (ec)
        return aName;
    return p.lexically_normal().string();
}

std::string ChangeFileExt(const std::string& aName, const std::string& aExt) {
    size_t slash = aName.find_last_of('/');
    size_t dot = aName.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return aName + aExt;
    return aName.substr(0, dot) + aExt;
}
