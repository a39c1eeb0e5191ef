/*
 * Checks the string helpers: blank trimming, control trimming, ASCII-only case mapping,
 * repetition, and conversions among integers, byte strings and hexadecimal text. Most tests are
 * tables of input and expected output run in a loop, with SCOPED_TRACE naming the input so a
 * failing row can be told apart. The last test sends every byte value through StrToHexStr and back
 * through HexStrToStr, in upper and lower case.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "framework/AuxStr.h"

namespace {

using namespace std::string_literals;

// An input and its expected result, shared by the trimming table and the hex-decoding table.
struct StrCase {
    std::string In;
    std::string Out;
};

TEST(AuxStr, TrimsRemoveBlanksOnly) {
    // Only the blank (0x20) is removed; tabs, CR LF and NUL bytes at the ends stay. Rows with
    // embedded NULs use the s suffix, because a plain character-pointer literal would end the
    // std::string at the first NUL.
    const StrCase trim[] = {
        {"", ""},
        {"    ", ""},
        {"  ab  c  ", "ab  c"},
        {"\tab ", "\tab"},
        {"ab  \r\n", "ab  \r\n"},
        {" \0x\0 "s, "\0x\0"s},
    };
    for (const StrCase& c : trim) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(TrimStr(c.In), c.Out);
    }
    EXPECT_EQ(TrimLeftStr("  a b  "), "a b  ");
    EXPECT_EQ(TrimRightStr("  a b  "), "  a b");
    // The left trim stops at the first byte that is not a blank, so a leading newline shields the
    // blank after it.
    EXPECT_EQ(TrimLeftStr("\n a"), "\n a");
    EXPECT_EQ(TrimRightStr("a \t"), "a \t");
    EXPECT_EQ(TrimLeftStr("   "), "");
    EXPECT_EQ(TrimRightStr("   "), "");
}

TEST(AuxStr, TrimControlsRemovesEverythingUpToTheBlank) {
    // Bytes above the blank stay, 0x7F and high bytes too.
    EXPECT_EQ(TrimControls("\t\r\n a b \x1F\0"s), "a b");
    EXPECT_EQ(TrimControls(" \x7F\xA0x\xFF "), "\x7F\xA0x\xFF");
    // Every byte here is at or below the blank, the trailing 0x20 included, so nothing is left.
    EXPECT_EQ(TrimControls("\x01 \x20"), "");
}

TEST(AuxStr, CaseMappingTouchesAsciiLettersOnly) {
    // Bytes with the top bit set; both mappings must return them unchanged.
    const std::string high = "\xE4\xC4\xE9\xFF\x80";
    EXPECT_EQ(UpperStr("a1_z"), "A1_Z");
    EXPECT_EQ(LowerStr("A1_Z"), "a1_z");
    EXPECT_EQ(UpperStr(high), high);
    EXPECT_EQ(LowerStr(high), high);
    // The neighbours of the letter ranges ('`', '{', '@', '[') show that only 'a'..'z' and
    // 'A'..'Z' are mapped.
    EXPECT_EQ(UpperStr("`az{@AZ["), "`AZ{@AZ[");
    EXPECT_EQ(LowerStr("`az{@AZ["), "`az{@az[");
    // The NUL in the middle does not end the mapping: the letter after it is converted too.
    EXPECT_EQ(UpperStr("a\0b"s), "A\0B"s);
}

TEST(AuxStr, RepeatAndSpace) {
    EXPECT_EQ(RepeatStr("-", 40), std::string(40, '-'));
    EXPECT_EQ(RepeatStr("ab", 3), "ababab");
    EXPECT_EQ(RepeatStr("ab", 0), "");
    // Zero and every negative count, down to INT32_MIN, give an empty string rather than an error.
    EXPECT_EQ(RepeatStr("ab", -3), "");
    EXPECT_EQ(RepeatStr("ab", INT32_MIN), "");
    EXPECT_EQ(RepeatStr("", 5), "");
    EXPECT_EQ(SpaceStr(3), "   ");
    EXPECT_EQ(SpaceStr(0), "");
    EXPECT_EQ(SpaceStr(-1), "");
}

struct HexToIntCase {
    std::string In;
    int32_t Out;
};

TEST(AuxStr, HexStrToInt) {
    // '$', 'x' and '0x' mark hexadecimal; blanks around '$' text are accepted, a leading tab is
    // not. Traced wrap: in "$100000001" the ninth digit from the right weighs like the first, so 1
    // + 1 = 2; in "$FFFFFFFF1" the sum reaches 0x100000000 and wraps to 0. Decimal or x text that
    // overflows stops before the failing digit, so "2147483648" keeps nine digits, 214748364.
    const HexToIntCase cases[] = {
        {"$1F", 31},
        {" $ff ", 255},
        {"0$1F", 31},
        {"$001F", 31},
        {"$1G", 0},
        {"$ 1", 0},
        {"$-1", 0},
        {"$", 0},
        {"", 0},
        {"   ", 0},
        {"000", 0},
        {"42", 42},
        {"-42", -42},
        {"+7", 7},
        {"x1F", 31},
        {"0x1F", 31},
        {"-0x1F", -31},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"$7FFFFFFF", INT32_MAX},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        // More than eight digits wrap: weights repeat every eight places.
        {"$100000001", 2},
        {"$123456789", 0x2345678A},
        {"$FFFFFFFF1", 0},
        {"$0000000001", 1},
        // Text the integer syntax refuses: digits read before the break, no sign.
        {"12x", 12},
        {"-12x", 12},
        {"1F", 1},
        {"1 2", 1},
        {"-", 0},
        {"x", 0},
        {"abc", 0},
        {"2147483648", 214748364},
        {"-2147483649", 214748364},
        {"x123456789", 0x12345678},
        {"\t5", 0},
    };
    for (const HexToIntCase& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(HexStrToInt(c.In), c.Out);
    }
}

struct IntToHexCase {
    uint32_t In;
    const char* Out;
};

TEST(AuxStr, IntToHexStr) {
    // The result has '$' and an even number of digits, except that 0 gives "$0": 5 becomes "$05"
    // and the five-digit 0x12345 becomes "$012345".
    const IntToHexCase cases[] = {
        {0, "$0"},
        {5, "$05"},
        {15, "$0F"},
        {16, "$10"},
        {255, "$FF"},
        {256, "$0100"},
        {0x12345, "$012345"},
        {0xFFFFFFFF, "$FFFFFFFF"},
        {0x80000000, "$80000000"},
    };
    for (const IntToHexCase& c : cases) {
        SCOPED_TRACE(c.Out);
        EXPECT_EQ(IntToHexStr(c.In), c.Out);
    }
}

struct WidthCase {
    int32_t Value;
    int32_t Width;
    const char* Out;
};

// Width is a minimum digit count and the value is shown as 32 unsigned bits, so -1 is eight F
// digits and width 10 adds two zeros. A width below the digit count falls back to the even-digit
// form: 0x123 at width 1 gives "$0123", while 1 at width 3 gives exactly three digits.
TEST(AuxStr, IntToHexWidth) {
    const WidthCase cases[] = {
        {5, 4, "$0005"},
        {0, 2, "$00"},
        {0x123, 1, "$0123"},
        {-1, 2, "$FFFFFFFF"},
        {0, 0, "$0"},
        {0xAB, 2, "$AB"},
        {0xAB, -5, "$AB"},
        {0xAB, INT32_MIN, "$AB"},
        {-1, 10, "$00FFFFFFFF"},
        {1, 3, "$001"},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.Out);
        EXPECT_EQ(IntToHexWidth(c.Value, c.Width), c.Out);
    }
}

// Two upper-case digits per byte, with no prefix and no separator; NUL and high bytes are encoded
// like any other.
TEST(AuxStr, StrToHexStr) {
    EXPECT_EQ(StrToHexStr("AB"), "4142");
    EXPECT_EQ(StrToHexStr("\0"s), "00");
    EXPECT_EQ(StrToHexStr("\xFF"), "FF");
    EXPECT_EQ(StrToHexStr("\n\x7F\xA0"), "0A7FA0");
    EXPECT_EQ(StrToHexStr(""), "");
}

TEST(AuxStr, HexStrToStr) {
    // Decoding reads two characters at a time: a pair with a trailing blank keeps its digit ("1 "
    // gives 1), while a leading blank, a sign or a non-hex digit gives a zero byte. An odd last
    // digit becomes a byte of its own, so "414" yields 'A' and 4, and "41 42" splits into "41", "
    // 4" and "2".
    const StrCase cases[] = {
        {"4142", "AB"}, {"ff", "\xFF"}, {"0a0D", "\n\r"}, {"G1", "\0"s}, {"41 42", "A\0\x02"s},
        {"1 ", "\x01"}, {" 1", "\0"s},  {"414", "A\x04"}, {"-1", "\0"s}, {"", ""},
    };
    for (const StrCase& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(HexStrToStr(c.In), c.Out);
    }
}

// Every byte value, NUL and high bytes included, must survive encoding; the hex text is twice as
// long, and its lower-case form decodes to the same bytes.
TEST(AuxStr, HexRoundTripKeepsEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string texts[] = {"", "\0"s, "\0\0x\0"s, "caf\xE9", all};
    for (const std::string& t : texts) {
        std::string hex = StrToHexStr(t);
        EXPECT_EQ(hex.size(), 2 * t.size());
        EXPECT_EQ(HexStrToStr(hex), t);
        EXPECT_EQ(HexStrToStr(LowerStr(hex)), t);
    }
}

} // namespace
