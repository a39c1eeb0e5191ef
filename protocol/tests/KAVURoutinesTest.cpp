/*
 * Table-driven tests for the protocol helper routines: raising a protocol error that carries a
 * code, parsing one host:port entry, walking a semicolon-separated host list by a 1-based
 * position, Base64 text, and converting message ids to and from decimal text. Each loop uses
 * SCOPED_TRACE so a failure names its input. Ids are written and read as unsigned 64-bit numbers,
 * so negative TMessageId values print as large decimals and still round-trip.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/KAVURoutines.h"

namespace {

using namespace std::string_literals;

// The codes include -1 and 0 to show that the given code is kept even when it equals the default.
TEST(KAVURoutines, RaiseKAVUErrorCarriesMessageAndCode) {
    const int32_t codes[] = {-1, 0, 7};
    for (int32_t code : codes) {
        try {
            RaiseKAVUError(code, "Bad answer");
            FAIL() << "no exception";
        } catch (const EComError& e) {
            // The exception is caught as EComError, but its dynamic type must be EKAVUError.
            const auto* kavu = dynamic_cast<const EKAVUError*>(&e);
            ASSERT_NE(kavu, nullptr);
            EXPECT_EQ(kavu->Message(), "Bad answer");
            EXPECT_EQ(kavu->ErrorCode, code);
        }
    }
    // Locally found errors default to -1; the chain reaches the connection error.
    EKAVUError local("x");
    EXPECT_EQ(local.ErrorCode, -1);
    // This cast succeeds only if EKAVUError derives from EConnectError.
    EXPECT_NE(dynamic_cast<EConnectError*>(&local), nullptr);
}

struct HostPortCase {
    std::string In;
    bool Valid;
    std::string Host;
    int32_t Port;
};

// Both outputs are always overwritten, whatever the case. Text after ';' is ignored, blanks around
// the parts are trimmed but a tab is kept, a missing or empty port gives 0, a port that is not a
// number gives -1, and the entry is valid only with a non-empty host and a port from 0 to 65535.
TEST(KAVURoutines, ParseHostPort) {
    const HostPortCase cases[] = {
        {" 127.0.0.1 : 80 ;x", true, "127.0.0.1", 80},
        {"127.0.0.1", true, "127.0.0.1", 0},
        {"127.0.0.1:", true, "127.0.0.1", 0},
        {"host.example:65535", true, "host.example", 65535},
        {":80", false, "", 80},
        {"", false, "", 0},
        {";127.0.0.1:80", false, "", 0},
        {"127.0.0.1:web", false, "127.0.0.1", -1},
        {"127.0.0.1:80:90", false, "127.0.0.1", -1},
        {"127.0.0.1:-5", false, "127.0.0.1", -5},
        {"127.0.0.1:8 0", false, "127.0.0.1", -1},
        {"\t127.0.0.1:80", true, "\t127.0.0.1", 80},
        // Above 16 bits: never valid, but the port is still set.
        {"127.0.0.1:65536", false, "127.0.0.1", 65536},
        {"127.0.0.1:2147483647", false, "127.0.0.1", 2147483647},
        // Text that does not fit an integer is not a number.
        {"127.0.0.1:2147483648", false, "127.0.0.1", -1},
        {"127.0.0.1:99999999999999999999", false, "127.0.0.1", -1},
    };
    for (const HostPortCase& c : cases) {
        SCOPED_TRACE(c.In);
        std::string host = "old";
        int32_t port = 12345;
        EXPECT_EQ(ParseHostPort(c.In, host, port), c.Valid);
        EXPECT_EQ(host, c.Host);
        EXPECT_EQ(port, c.Port);
    }
}

TEST(KAVURoutines, NextHostPortWalksList) {
    // The list is 36 bytes long. Its entries run from 1 to 9, 11, 13 to 23 and 25 to 36, so after
    // each call pos lies just past the ';' or past the end: 11, 13, 25, then 37.
    const std::string list = "0.0.0.0:0; ;127.0.0.1:x;127.0.0.1:81";
    struct Step {
        bool Valid;
        std::string Host;
        int32_t Port;
        int32_t Pos;
    };
    // The blank second entry is invalid and leaves host and port at the first entry's values.
    const Step steps[] = {
        {true, "0.0.0.0", 0, 11},
        {false, "0.0.0.0", 0, 13},
        {false, "127.0.0.1", -1, 25},
        {true, "127.0.0.1", 81, 37},
    };
    std::string host;
    int32_t port = 99;
    int32_t pos = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(pos);
        // Stops the walk if pos ran past the end too early, which would make the remaining steps
        // meaningless.
        ASSERT_LE(pos, static_cast<int32_t>(list.size()));
        EXPECT_EQ(NextHostPort(list, host, port, pos), s.Valid);
        EXPECT_EQ(host, s.Host);
        EXPECT_EQ(port, s.Port);
        EXPECT_EQ(pos, s.Pos);
    }
    EXPECT_GT(pos, static_cast<int32_t>(list.size()));
}

TEST(KAVURoutines, NextHostPortTrimsControlBytesAndSurvivesOddPositions) {
    std::string host = "h";
    int32_t port = 1;
    int32_t pos = 1;
    // The entry is 10 bytes long. Tabs, CR, LF and blanks are trimmed from both ends, and pos
    // becomes 11.
    EXPECT_TRUE(NextHostPort("\t\r\n a:5 \n;", host, port, pos));
    EXPECT_EQ(host, "a");
    EXPECT_EQ(port, 5);
    EXPECT_EQ(pos, 11);

    // A start of 0 or below reads from the first byte and succeeds; a start past the 3-byte text
    // fails. In every case pos ends at 4, length plus one, so a bad start still ends the walk.
    const int32_t odd[] = {0, -7, 11, 1000};
    for (int32_t start : odd) {
        SCOPED_TRACE(start);
        pos = start;
        bool valid = NextHostPort("b:6", host, port, pos);
        EXPECT_EQ(valid, start <= 1);
        EXPECT_EQ(pos, 4);
    }
}

TEST(KAVURoutines, Base64) {
    std::string bytes;
    for (int i = 0; i < 16; ++i)
        bytes += static_cast<char>(i);
    // Sixteen bytes are five full groups of three plus one byte, hence the "==" padding.
    EXPECT_EQ(Base64Encode(bytes), "AAECAwQFBgcICQoLDA0ODw==");
    EXPECT_EQ(Base64Decode("AAECAwQFBgcICQoLDA0ODw=="), bytes);

    struct Case {
        std::string Bytes;
        std::string Text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
        {"\0\0\0"s, "AAAA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(Base64Encode(c.Bytes), c.Text);
        EXPECT_EQ(Base64Decode(c.Text), c.Bytes);
    }
    // The decoder's leniency: line breaks are ignored.
    EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\r\n"), "foobar");
}

TEST(KAVURoutines, IdToStr) {
    EXPECT_EQ(IdToStr(0), "0");
    EXPECT_EQ(IdToStr(42), "42");
    // The id is printed as unsigned 64-bit, so -1 gives 2^64-1 and INT64_MIN gives 2^63.
    EXPECT_EQ(IdToStr(-1), "18446744073709551615");
    EXPECT_EQ(IdToStr(INT64_MIN), "9223372036854775808");
    EXPECT_EQ(IdToStr(INT64_MAX), "9223372036854775807");
}

TEST(KAVURoutines, StrToId) {
    struct Case {
        std::string In;
        uint64_t Out;
    };
    // Any letter gives 0, and a leading minus negates modulo 2^64. Twenty digits wrap modulo 2^64:
    // 99999999999999999999 minus five times 2^64 is 7766279631452241919, and 2^64 itself gives 0.
    // Twenty-one digits give 0.
    const Case cases[] = {
        {"18446744073709551615", UINT64_MAX},
        {"9223372036854775808", 1ull << 63},
        {"9223372036854775807", (1ull << 63) - 1},
        {"9999999999999999999", 9999999999999999999ull},
        {"00000000000000000001", 1},
        {"10000000000000000000", 10000000000000000000ull},
        {"", 0},
        {"12x", 0},
        {"abc", 0},
        {"0", 0},
        {"4294967296", 4294967296ull},
        {"-1", UINT64_MAX},
        {"99999999999999999999", 7766279631452241919ull}, // modulo 2^64
        {"18446744073709551616", 0},
        {"1x446744073709551615", 0},
        {"18y46744073709551615", 0},
        {"922337203685477580x", 0},
        {"123456789012345678901", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(static_cast<uint64_t>(StrToId(c.In)), c.Out);
    }
}

TEST(KAVURoutines, IdRoundTrip) {
    const uint64_t ids[] = {0,
                            1,
                            9,
                            999999999999999999ull,
                            1000000000000000000ull,
                            (1ull << 32) + 5,
                            (1ull << 63) - 1,
                            1ull << 63,
                            (1ull << 63) + 12345,
                            9999999999999999999ull,
                            10000000000000000000ull,
                            UINT64_MAX - 1,
                            UINT64_MAX};
    for (uint64_t id : ids) {
        SCOPED_TRACE(id);
        // Cast through the signed TMessageId, so ids from 2^63 up check that the sign bit survives
        // the round trip.
        EXPECT_EQ(static_cast<uint64_t>(StrToId(IdToStr(static_cast<TMessageId>(id)))), id);
    }
}

} // namespace
