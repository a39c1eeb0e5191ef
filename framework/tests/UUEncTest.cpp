/*
 * Tests DecodeStream in each of its modes by running text through in-memory streams and comparing
 * the decoded bytes with tables of expected output. Decode wraps a string in a source stream,
 * decodes it into an empty destination, checks that the whole source was read, and returns the
 * result. Check runs one table of cases for a mode. Further tests cover the progress callback,
 * starting from the current stream positions, and a write failure reaching the caller.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/UUEnc.h"

namespace {

using namespace std::string_literals;

std::string Decode(const std::string& aText, uint8_t aMode) {
    TMemoryStream src(aText);
    TMemoryStream dst;
    DecodeStream(src, dst, aMode);
    // Every case must read the source to its end, so a decoder that stops early fails even when
    // its output is right.
    EXPECT_EQ(src.Position(), src.Size());
    return dst.DataString();
}

struct DecodeCase {
    std::string In;
    std::string Out;
};

void Check(uint8_t aMode, const std::vector<DecodeCase>& aCases) {
    for (const DecodeCase& c : aCases) {
        // Failures are labelled with the input text, because one table holds many cases.
        SCOPED_TRACE(c.In);
        EXPECT_EQ(Decode(c.In, aMode), c.Out);
    }
}

std::string Bytes(int aCount) {
    // Bytes(n) yields the bytes 0 through n-1 in order, e.g. Bytes(3) is "\x00\x01\x02". The tests
    // use it only up to 45.
    std::string s;
    for (int i = 0; i < aCount; ++i)
        s += static_cast<char>(i);
    return s;
}

TEST(UUEnc, Base64) {
    // By these expectations, a lone leftover character adds nothing ("QUJDR" gives "ABC"), and
    // whitespace is skipped anywhere. Data after '=' fill still decodes ("QQ==QUJD"). Characters
    // outside the alphabet, such as '-' and '_', are dropped.
    Check(dmBase64, {
                        {"QUJD", "ABC"},
                        {"QUI=", "AB"},
                        {"QQ==", "A"},
                        {"YWJj", "abc"},
                        {"QUJDRA", "ABCD"},
                        {"QUJDR", "ABC"},
                        {"Q===", ""},
                        {"QU JD\r\n", "ABC"},
                        {"\tQ\nU\rJ D ", "ABC"},
                        {"QQ==QUJD", "AABC"},
                        {"QQ=A", "\x41\x10\x00"s},
                        {"QQ-_", "A"},
                        {"AAECAwQFBgcICQoLDA0ODw==", Bytes(16)},
                        {"+/+/", "\xFB\xFF\xBF"},
                        {"", ""},
                    });
}

TEST(UUEnc, QuotedPrintable) {
    // By these expectations, only uppercase hex escapes decode, since "=3d" vanishes. Soft and
    // bare line breaks and tabs are removed. A trailing "=" is dropped, an incomplete "=4" keeps
    // its digit, and control bytes below space are dropped while space, 0x7F and 0xFF stay.
    Check(dmQuotedPrintable, {
                                 {"a=3Db", "a=b"},
                                 {"=41=42", "AB"},
                                 {"caf=E9", "caf\xE9"},
                                 {"a=3db", "ab"},
                                 {"a=\r\nb", "ab"},
                                 {"a\r\nb", "ab"},
                                 {"a\tb", "ab"},
                                 {"a=", "a"},
                                 {"a=4", "a4"},
                                 {"=00x", "\0x"s},
                                 {"\x01\x1F \x7F\xFF", " \x7F\xFF"},
                                 {"", ""},
                             });
}

TEST(UUEnc, UU) {
    // A complete line whose expected output is Bytes(45), so the case after it tests that the next
    // line's length character is read correctly.
    const std::string full = "M  $\" P0%!@<(\"0H+# T.#Q 1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL\n";
    Check(dmUU, {
                    {"#0V%T", "Cat"},
                    {"#0V%T\r\n#0V%T\r\n", "CatCat"},
                    // Four declared bytes: the second group writes two fill bytes too,
                    // then the next line's first byte is its length character.
                    {"$0V%T<P  \r\n#0V%T\r\n", "Cats\0\0Cat"s},
                    {"$0V%T<P``\n#0V%T\n", "Cats\x10\x40"
                                           "Cat"},
                    // A full line ends exactly with its fifteenth group.
                    {full + "#0V%T\n", Bytes(45) + "Cat"},
                    {"\r\n  \t#0V%T", "Cat"},
                    {"", ""},
                });
}

TEST(UUEnc, OtherModesUseBase64AlphabetWithoutStrippingFill) {
    // Modes outside the three named ones still decode the Base64 alphabet, but the bytes from '='
    // fill are kept: "QQ==" yields three bytes, not one.
    EXPECT_EQ(Decode("QUJD", 7), "ABC");
    EXPECT_EQ(Decode("QQ==", 3), "\x41\x10\x40"s);
}

TEST(UUEnc, ProgressIsCalledAtEveryStep) {
    std::vector<std::pair<int32_t, int32_t>> calls;
    // Records each (position, size) pair the decoder reports.
    TDecodeProgressEvent progress = [&](int32_t aPosition, int32_t aSize) {
        calls.emplace_back(aPosition, aSize);
    };
    TMemoryStream dst;
    TMemoryStream empty;
    DecodeStream(empty, dst, dmBase64, progress);
    // An empty source reports no progress at all.
    EXPECT_TRUE(calls.empty());

    TMemoryStream src("QUJD");
    DecodeStream(src, dst, dmBase64, progress);
    EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{0, 4}}));

    calls.clear();
    TMemoryStream qp("a=41b");
    DecodeStream(qp, dst, dmQuotedPrintable, progress);
    // Quoted-printable reports before each unit it decodes: 'a' at 0, "=41" at 1, 'b' at 4, all
    // against a size of 5.
    EXPECT_EQ(calls, (std::vector<std::pair<int32_t, int32_t>>{{0, 5}, {1, 5}, {4, 5}}));
}

TEST(UUEnc, ReadsFromPositionAndAppendsAtDestinationPosition) {
    TMemoryStream src("xxQUJD");
    // Decoding starts at the source's position, so the "xx" prefix is never read.
    src.SetPosition(2);
    TMemoryStream dst("0123");
    dst.SetPosition(1);
    // The destination is written from position 1, so "123" is overwritten by "ABC" and the leading
    // '0' stays.
    DecodeStream(src, dst, dmBase64);
    EXPECT_EQ(dst.DataString(), "0ABC");
    EXPECT_EQ(dst.Position(), 4);
    EXPECT_EQ(src.Position(), 6);
}

// Accepts a fixed number of bytes, then refuses every write.
class TLimitedStream : public TMemoryStream {
public:
    explicit TLimitedStream(int64_t aLimit) : FLimit(aLimit) {}
    int64_t Write(const void* aBuffer, int64_t aCount) override {
        // Refuses the whole write, returning 0 rather than a partial count, when it would grow the
        // stream past the limit.
        if (Size() + aCount > FLimit)
            return 0;
        return TMemoryStream::Write(aBuffer, aCount);
    }

private:
    int64_t FLimit;
};

TEST(UUEnc, StreamErrorReachesCallerAndKeepsBytesWritten) {
    TMemoryStream src("QUJDREVG");
    TLimitedStream dst(4);
    // "ABC" fits under the limit of 4, but the next three decoded bytes would make 6, so that
    // write returns 0 and the decoder must throw. The expected "ABC" shows earlier output stays in
    // place.
    EXPECT_THROW(DecodeStream(src, dst, dmBase64), EWriteError);
    EXPECT_EQ(dst.DataString(), "ABC");
}

} // namespace
