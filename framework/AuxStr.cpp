/*
 * String helpers for 8-bit text: ASCII-only case conversion, trimming, repetition, and conversion
 * to and from the '$'-prefixed hexadecimal form, where HexStrToInt falls back to decimal and
 * HexStrToStr reuses it pair by pair.
 */
#include "framework/AuxStr.h"

#include "platform/core/SysUtils.h"

namespace {

// Integer text the run-time syntax refuses: the digits read before the first character
// that breaks the syntax, or before the digit that would overflow; the sign is not applied.
int32_t LeadingDigits(const std::string& S) {
    return static_cast<int32_t>(static_cast<uint32_t>(ScanInt(S, 32).Magnitude));
}

} // namespace

std::string UpperStr(const std::string& S) {
    std::string result = S;
    // Only ASCII letters change; bytes at 0x80 and above pass through.
    for (char& c : result)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 0x20);
    return result;
}

std::string LowerStr(const std::string& S) {
    std::string result = S;
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 0x20);
    return result;
}

std::string TrimLeftStr(const std::string& S) {
    size_t first = S.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : S.substr(first);
}

std::string TrimRightStr(const std::string& S) {
    size_t last = S.find_last_not_of(' ');
    return last == std::string::npos ? std::string() : S.substr(0, last + 1);
}

std::string TrimStr(const std::string& S) {
    return TrimLeftStr(TrimRightStr(S));
}

std::string TrimControls(const std::string& S) {
    size_t b = 0, e = S.size();
    // The unsigned cast keeps bytes at 0x80 and above from counting as controls where char is
    // signed.
    while (b < e && static_cast<unsigned char>(S[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ')
        --e;
    return S.substr(b, e - b);
}

std::string RepeatStr(const std::string& S, int32_t Count) {
    std::string result;
    if (Count <= 0 || S.empty())
        return result;
    result.reserve(S.size() * static_cast<size_t>(Count));
    for (int32_t i = 0; i < Count; ++i)
        result += S;
    return result;
}

std::string SpaceStr(int32_t Count) {
    return Count <= 0 ? std::string() : std::string(static_cast<size_t>(Count), ' ');
}

int32_t HexStrToInt(const std::string& S) {
    std::string s = TrimStr(S);
    // Zeros before the prefix are skipped too, so "00$1A" reads as "$1A"; empty text or text of
    // zeros only gives 0.
    size_t zeros = s.find_first_not_of('0');
    if (zeros == std::string::npos)
        return 0;
    s.erase(0, zeros);
    if (s[0] == HexPrefix) {
        // Weights repeat every eight digits, so longer text wraps modulo 2^32.
        uint32_t value = 0;
        // Example: "$0ff" gives 0*256 + 15*16 + 15 = 255; a bare "$" gives 0, and any character
        // that is not a hex digit makes the whole result 0.
        for (size_t i = 1; i < s.size(); ++i) {
            int d = HexDigitValue(s[i]); // either case
            if (d < 0)
                return 0;
            const size_t k = s.size() - 1 - i; // place counted from the right
            value += static_cast<uint32_t>(d) << (4 * (k % 8));
        }
        return static_cast<int32_t>(value);
    }
    int32_t value = 0;
    if (TryStrToInt(s, value))
        return value;
    // Decimal text the run-time refuses still yields its leading digits, so "12ab" gives 12.
    return LeadingDigits(s);
}

std::string IntToHexStr(uint32_t Value) {
    std::string digits;
    for (int shift = 28; shift >= 0; shift -= 4)
        digits += HexDigits[(Value >> shift) & 0xF];
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        digits = "0";
    else {
        digits.erase(0, first);
        // Digits are padded to an even count: 0x1F3 becomes "$01F3", while 0 stays "$0".
        if (digits.size() % 2 != 0)
            digits.insert(digits.begin(), '0');
    }
    return HexPrefix + digits;
}

std::string IntToHexWidth(int32_t Value, int32_t Width) {
    std::string result = IntToHexStr(static_cast<uint32_t>(Value));
    // Width counts digits without the '$' and zeros go after the prefix, so 0x1F3 at width 6 gives
    // "$0001F3"; a negative Value prints all eight digits.
    if (Width > 0 && static_cast<size_t>(Width) > result.size() - 1)
        result.insert(1, static_cast<size_t>(Width) - (result.size() - 1), '0');
    return result;
}

std::string StrToHexStr(const std::string& S) {
    std::string result;
    result.reserve(S.size() * 2);
    for (char c : S) {
        unsigned char b = static_cast<unsigned char>(c);
        // Two upper-case digits per byte, with no prefix.
        result += HexDigits[b >> 4];
        result += HexDigits[b & 0xF];
    }
    return result;
}

std::string HexStrToStr(const std::string& S) {
    std::string result;
    result.reserve((S.size() + 1) / 2);
    for (size_t i = 0; i < S.size(); i += 2) {
        std::string pair = S.substr(i, 2);
        // Each pair is read as "$" plus the pair, so a trailing single digit becomes a byte of its
        // own and a pair that is not hex gives a zero byte.
        result += static_cast<char>(static_cast<uint32_t>(HexStrToInt(HexPrefix + pair)) & 0xFF);
    }
    return result;
}
