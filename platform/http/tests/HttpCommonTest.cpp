/*
 * Checks three HTTP helpers: the reason phrase for each status code, the assembly of a message
 * head appended to a string, and the parsing of an SSL method setting. Each test walks a table of
 * cases or a fixed sequence and compares exact strings.
 */
#include <gtest/gtest.h>

#include "platform/http/HttpCommon.h"

namespace {

// The phrases KAVU peers write, letter for letter.
TEST(HTTPReasonPhrase, PeersTable) {
    // Codes not listed, even inside the covered ranges such as 402 and 416, get the fallback
    // phrase.
    const struct {
        int Code;
        const char* Phrase;
    } cases[] = {
        {200, "OK"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method not allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity To Long"},
        {414, "Request-URI Too Long. 256 Chars max"},
        {415, "Unsupported Media Type"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway timeout"},
        {505, "HTTP version not supported"},
        {402, "Unknown Response Code"},
        {416, "Unknown Response Code"},
        {431, "Unknown Response Code"},
        {499, "Unknown Response Code"},
        {506, "Unknown Response Code"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTTPReasonPhrase(c.Code), c.Phrase) << c.Code;
}

TEST(AppendHead, FirstLineHeadersAndTheEmptyLineAfterWhatIsThere) {
    TIdHeaderList h;
    std::string out = "before";
    // With no headers, the head is the first line and the blank line, appended after what the
    // string already held.
    AppendHead(out, "HTTP/1.1 200 OK", h);
    EXPECT_EQ(out, "beforeHTTP/1.1 200 OK\r\n\r\n");
    // A header given as name and value and one given as a whole line come out alike.
    h.Add("Host", "a");
    h.Add("X: y");
    out.clear();
    // The last argument leaves room for that many more bytes beyond the head, as the capacity
    // check shows.
    AppendHead(out, "POST / HTTP/1.1", h, 100);
    EXPECT_EQ(out, "POST / HTTP/1.1\r\nHost: a\r\nX: y\r\n\r\n");
    EXPECT_GE(out.capacity(), out.size() + 100);
}

TEST(SslMethodFromText, NumbersFrom0To4AndTheMessagesOfTheRest) {
    const struct {
        const char* Text;
        int Method;        // when accepted
        const char* Error; // else
    } cases[] = {
        {"", 0, nullptr},
        {"0", 0, nullptr},
        {"4", 4, nullptr},
        {"5", 0, "Unsupported SSL method 5 (0 is plain HTTP, 1 to 4 TLS)"},
        {"-1", 0, "Unsupported SSL method -1 (0 is plain HTTP, 1 to 4 TLS)"},
        {"abc", 0, "Unsupported SSL method \"abc\" (0 is plain HTTP, 1 to 4 TLS)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // Cases without an error must parse; empty text gives 0.
        if (!c.Error) {
            EXPECT_EQ(SslMethodFromText(c.Text), c.Method);
            continue;
        }
        try {
            SslMethodFromText(c.Text);
            ADD_FAILURE() << "accepted";
        } catch (const ETlsConfigError& e) {
            // Text that is not a number is quoted in the message, while an out-of-range number is
            // not.
            EXPECT_EQ(e.Message(), c.Error);
        }
    }
}

} // namespace
