/*
 * Helpers shared by the protocol: parsing "host:port" entries from ";"-separated lists for the
 * caller check, Base64 in both directions (decoding through the framework's stream decoder), and
 * 64-bit message ids to and from unsigned decimal text.
 */
#include "protocol/KAVURoutines.h"

#include <cstring>

#include "framework/AuxStr.h"
#include "framework/UUEnc.h"
#include "platform/core/Classes.h"

void RaiseKAVUError(int32_t aCode, const std::string& aMessage) {
    throw EKAVUError(aMessage, aCode);
}

bool ParseHostPort(const std::string& S, std::string& aHost, int32_t& aPort) {
    // Only the first entry counts, so "a:1;b:2" gives host "a" and port 1. An absent or empty port
    // reads as 0, and a port that is not a number becomes -1 so the range test fails.
    std::string entry = S.substr(0, S.find(';'));
    size_t colon = entry.find(':');
    aHost = TrimStr(entry.substr(0, colon));
    std::string port =
        colon == std::string::npos ? std::string() : TrimStr(entry.substr(colon + 1));
    if (port.empty())
        port = "0";
    if (!TryStrToInt(port, aPort))
        aPort = -1;
    // A port beyond 16 bits would wrap silently at the socket.
    return !aHost.empty() && aPort >= 0 && aPort <= 65535;
}

bool NextHostPort(const std::string& aList, std::string& aHost, int32_t& aPort, int32_t& aPos) {
    // aPos counts from 1, and 0 or 1 both start at the beginning. For "x;y" starting at 1, the
    // entry is "x" and aPos becomes 3, the position of "y".
    size_t start = aPos > 1 ? static_cast<size_t>(aPos) - 1 : 0;
    if (start > aList.size())
        start = aList.size();
    size_t end = aList.find(';', start);
    size_t next = end == std::string::npos ? aList.size() : end + 1;
    if (end == std::string::npos)
        end = aList.size();
    aPos = static_cast<int32_t>(next + 1);
    auto blankish = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (start < end && blankish(aList[start]))
        ++start;
    while (end > start && blankish(aList[end - 1]))
        --end;
    // A blank entry, as between ";;", gives false but has already advanced aPos.
    if (start == end)
        return false;
    return ParseHostPort(aList.substr(start, end - start), aHost, aPort);
}

bool CallerAllowed(const std::string& aList, const std::string& aPeerIP) {
    if (aList.empty())
        return true;
    int32_t pos = 1;
    // Each NextHostPort call moves pos forward by at least one, so the loop ends once pos passes
    // the last character.
    while (pos <= static_cast<int32_t>(aList.size())) {
        std::string host;
        int32_t port = 0;
        if (NextHostPort(aList, host, port, pos) && host == aPeerIP)
            return true;
    }
    return false;
}

std::string Base64Decode(const std::string& S) {
    TMemoryStream src(S);
    TMemoryStream dst;
    DecodeStream(src, dst, dmBase64);
    return dst.DataString();
}

std::string Base64Encode(const std::string& S) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string result;
    result.reserve((S.size() + 2) / 3 * 4);
    for (size_t i = 0; i < S.size(); i += 3) {
        // Each group of up to three bytes gives four characters, and a short final group is padded
        // with '=', e.g. "ab" gives "YWI=".
        size_t n = S.size() - i < 3 ? S.size() - i : 3;
        uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(S[i])) << 16;
        if (n > 1)
            bits |= static_cast<uint32_t>(static_cast<unsigned char>(S[i + 1])) << 8;
        if (n > 2)
            bits |= static_cast<unsigned char>(S[i + 2]);
        result += alphabet[(bits >> 18) & 0x3F];
        result += alphabet[(bits >> 12) & 0x3F];
        result += n > 1 ? alphabet[(bits >> 6) & 0x3F] : '=';
        result += n > 2 ? alphabet[bits & 0x3F] : '=';
    }
    return result;
}

std::string IdToStr(TMessageId aId) {
    return std::to_string(static_cast<uint64_t>(aId));
}

TMessageId StrToId(const std::string& S) {
    static const char maxSigned[] = "9223372036854775807";
    // Nineteen-digit texts default to a top part of 9. "18446744073709551615" gives 18 and
    // 446744073709551615, whose sum wraps to the id -1.
    bool large = S.size() == 20 || (S.size() == 19 && std::memcmp(S.data(), maxSigned, 19) > 0);
    if (large) {
        // Above the signed range: the top digits and the last 18 are read apart.
        int64_t low = 0;
        if (!TryStrToInt64(S.substr(S.size() - 18), low) || low == -1)
            return 0;
        int32_t high = 9;
        if (S.size() == 20 && (!TryStrToInt(S.substr(0, 2), high) || high == -1))
            return 0;
        uint64_t value =
            static_cast<uint64_t>(static_cast<int64_t>(high)) * 1000000000000000000ull +
            static_cast<uint64_t>(low);
        return static_cast<TMessageId>(value);
    }
    int64_t value = 0;
    return TryStrToInt64(S, value) ? value : 0;
}
