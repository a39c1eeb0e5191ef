/*
 * Tests the codec that turns a list of "name=value" lines into the protocol's XML and back. Nested
 * elements appear as lines whose names join the tag path with "#", a group opening with an
 * empty-valued line such as "g#=", and each line may carry a list of attributes held as its
 * object. Values are kept in a backslash-escaped form; writing converts them to XML text encoded
 * as UTF-8, and reading reverses this into single-byte text. Later sections cover reading errors,
 * the id, command and error checks, and the standalone encoding functions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "protocol/KAVUXML.h"

namespace {

// The declaration the writer puts before every root, ending in CRLF.
const std::string Decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

std::vector<std::string> LinesOf(const TKAVUXML& aMsg) {
    std::vector<std::string> lines;
    for (int i = 0; i < aMsg.Count(); ++i)
        lines.push_back(aMsg[i]);
    return lines;
}

// True when the line has an attribute list, looked at without creating one.
bool HasAttributes(const TKAVUXML& aMsg, int aIndex) {
    // Going through the const AttributeList keeps the check from attaching a list to the line.
    return aMsg.AttributeList(aIndex) != nullptr;
}

// Reads aData and expects the format error naming aNear.
void ExpectFormatError(TKAVUXML& aMsg, const std::string& aData, const std::string& aNear) {
    // A successful read is itself a failure here; the error must carry code -1 and quote the text
    // where reading stopped.
    try {
        aMsg.SetData(aData);
        ADD_FAILURE() << "no error for: " << aData;
    } catch (const EKAVUError& e) {
        EXPECT_EQ(e.Message(), "Bad XML format near \"" + aNear + "\"");
        EXPECT_EQ(e.ErrorCode, -1);
    }
}

void ExpectFormatError(const std::string& aData, const std::string& aNear) {
    TKAVUXML msg;
    ExpectFormatError(msg, aData, aNear);
}

std::string Root(const std::string& aContent) {
    // The closing root tag follows the content directly; the reader needs no CRLF before it.
    return Decl + "<message command=\"x\">\r\n" + aContent + "</message>";
}

// ---------------------------------------------------------------------------
// Worked examples

const std::string NickRspWire = Decl + "<message command=\"nick_rsp\">\r\n"
                                       "<id>12</id>\r\n"
                                       "<err_code>0</err_code>\r\n"
                                       "<nick_list>\r\n"
                                       "<nick>Ann &amp; Bob</nick>\r\n"
                                       "<nick>a\\b</nick>\r\n"
                                       "</nick_list>\r\n"
                                       "</message>";

// The group line "nick_list#=" opens the nick_list element, and the following lines with that
// prefix become its children. "&amp;" is decoded on reading, and the single backslash on the wire
// is held doubled, since line values are backslash-escaped.
const std::vector<std::string> NickRspLines = {
    "id=12", "err_code=0", "nick_list#=", "nick_list#nick=Ann & Bob", "nick_list#nick=a\\\\b"};

TEST(KAVUXMLCodec, WorkedExampleWrites) {
    TKAVUXML msg;
    msg.Command = "nick_rsp";
    for (const auto& line : NickRspLines)
        msg.Add(line);
    // The lines give exactly the wire text, with CRLF after each tag line and none after the
    // closing root tag.
    EXPECT_EQ(msg.Data(), NickRspWire);
    // Writing leaves the message as it was: no attribute lists appear.
    for (int i = 0; i < msg.Count(); ++i)
        EXPECT_FALSE(HasAttributes(msg, i));
}

TEST(KAVUXMLCodec, WorkedExampleReads) {
    TKAVUXML msg;
    msg.SetData(NickRspWire);
    EXPECT_EQ(msg.Command, "nick_rsp");
    EXPECT_EQ(msg.TypeName, "");
    EXPECT_EQ(msg.TypeValue, "");
    EXPECT_EQ(LinesOf(msg), NickRspLines);
    for (int i = 0; i < msg.Count(); ++i)
        EXPECT_FALSE(HasAttributes(msg, i));
    // Unescape of the fifth line's value, the text after "=", turns the doubled backslash back
    // into one.
    EXPECT_EQ(TKAVUXML::Unescape(msg[4].substr(msg[4].find('=') + 1)), "a\\b");
}

TEST(KAVUXMLCodec, LineWithAttributeListWrites) {
    TKAVUXML msg;
    msg.Command = "send";
    msg.TypeName = "type";
    msg.TypeValue = "sms";
    msg.SetValue("msisdn", "+420123456789");
    msg.AttributesOf("msisdn")->Add("type=msisdn");
    // TypeName is the root attribute's name and TypeValue its value; each "name=value" entry of a
    // line's list becomes an attribute on that line's element.
    EXPECT_EQ(msg.Data(), Decl + "<message command=\"send\" type=\"sms\">\r\n"
                                 "<msisdn type=\"msisdn\">+420123456789</msisdn>\r\n"
                                 "</message>");

    TKAVUXML back;
    back.SetData(msg.Data());
    EXPECT_EQ(back.TypeName, "type");
    EXPECT_EQ(back.TypeValue, "sms");
    // Values finds names regardless of letter case.
    EXPECT_EQ(back.Values("MSISDN"), "+420123456789");
    ASSERT_NE(back.AttributesOf("msisdn"), nullptr);
    // The read-back list holds one "name=value" string per attribute, so Text ends each with CRLF.
    EXPECT_EQ(back.AttributesOf("msisdn")->Text(), "type=msisdn\r\n");
}

TEST(KAVUXMLCodec, MessageWithoutLines) {
    struct Case {
        const char* Command;
        const char* TypeName;
        const char* TypeValue;
        std::string Wire;
    };
    // Without lines the root is self-closed and followed by CRLF. An empty Command leaves its
    // attribute out, and the type attribute is written only when TypeValue is non-empty, with or
    // without a command.
    const Case cases[] = {
        {"nick_rsp", "", "", Decl + "<message command=\"nick_rsp\"/>\r\n"},
        {"inquire_link", "", "", Decl + "<message command=\"inquire_link\"/>\r\n"},
        {"", "", "", Decl + "<message/>\r\n"},
        {"", "type", "sms", Decl + "<message type=\"sms\"/>\r\n"},
        {"nick", "action", "", Decl + "<message command=\"nick\"/>\r\n"},
        {"nick", "action", "list", Decl + "<message command=\"nick\" action=\"list\"/>\r\n"},
    };
    for (const auto& c : cases) {
        TKAVUXML msg;
        msg.Command = c.Command;
        msg.TypeName = c.TypeName;
        msg.TypeValue = c.TypeValue;
        EXPECT_EQ(msg.Data(), c.Wire) << c.Command;
    }
}

// ---------------------------------------------------------------------------
// Writer

TEST(KAVUXMLCodec, LeafValuesOnTheWire) {
    struct Case {
        std::string Stored;
        std::string Wire;
    };
    // The effect is as if the value were XML-escaped first and the backslash form undone after: &,
    // <, > and " become entities but the apostrophe does not, bytes below 0x20 stored raw become
    // hex references, while the stored pairs for CR and LF go out as raw CR and LF and a doubled
    // backslash as one. Bytes from 0x80 are UTF-8 encoded.
    const Case cases[] = {
        {"<&>\"", "&lt;&amp;&gt;&quot;"},
        {"a\tb", "a&#x09;b"},
        {"it's", "it's"},
        {"x\\ny", "x\ry"},            // the backslash form of CR goes raw
        {"x\\ly", "x\ny"},            // and that of LF
        {"x\\\\y", "x\\y"},           // a doubled backslash goes as one
        {"x\ry\n", "x&#x0D;y&#x0A;"}, // raw control characters stored go as references
        {"\x7F\xE9", "\x7F\xC3\xA9"},
    };
    for (const auto& c : cases) {
        TKAVUXML msg;
        msg.Command = "c";
        msg.Add("v=" + c.Stored);
        EXPECT_EQ(msg.Data(),
                  Decl + "<message command=\"c\">\r\n<v>" + c.Wire + "</v>\r\n</message>")
            << c.Stored;
    }
}

TEST(KAVUXMLCodec, ControlEscapePairsRoundTrip) {
    TKAVUXML msg;
    msg.Command = "c";
    msg.Add("v=x\\ny");
    TKAVUXML back;
    back.SetData(msg.Data());
    // The raw CR the writer produced reads back as the backslash pair, so the stored value
    // survives the round trip.
    EXPECT_EQ(back.Values("v"), "x\\ny");
}

TEST(KAVUXMLCodec, GroupStructureWrites) {
    struct Case {
        std::vector<std::string> Lines;
        std::string Body; // between the root's start tag line and "</message>"
    };
    // A line whose prefix differs from the open group closes it, and a child line whose group line
    // is not open is dropped, so "a#c=2" after "b=1" is lost. Prefixes compare with letter case,
    // and an empty leaf is written as a start and end tag pair.
    const Case cases[] = {
        // a child whose group line is missing is left out
        {{"a#b=1", "c=2"}, "<c>2</c>\r\n"},
        // a group without children
        {{"a#="}, "<a>\r\n</a>\r\n"},
        {{"a#=", "a#b#=", "a#b#c=1", "a#d=2", "e="},
         "<a>\r\n<b>\r\n<c>1</c>\r\n</b>\r\n<d>2</d>\r\n</a>\r\n<e></e>\r\n"},
        // a line with another prefix ends the group
        {{"a#=", "b=1", "a#c=2"}, "<a>\r\n</a>\r\n<b>1</b>\r\n"},
        // the prefix compares with letter case
        {{"a#=", "A#b=1"}, "<a>\r\n</a>\r\n"},
    };
    for (const auto& c : cases) {
        TKAVUXML msg;
        msg.Command = "c";
        for (const auto& line : c.Lines)
            msg.Add(line);
        EXPECT_EQ(msg.Data(), Decl + "<message command=\"c\">\r\n" + c.Body + "</message>")
            << c.Lines[0];
    }
}

TEST(KAVUXMLCodec, EmptyGroupReadsBackAsLeafWithLineBreak) {
    TKAVUXML msg;
    msg.Command = "c";
    msg.Add("a#=");
    TKAVUXML back;
    back.SetData(msg.Data());
    // The writer puts CRLF between the empty group's tags, and the reader, seeing only text
    // inside, takes it for a leaf whose value is that CRLF in backslash form.
    EXPECT_EQ(LinesOf(back), std::vector<std::string>{"a=\\n\\l"});
}

TEST(KAVUXMLCodec, AttributesOfGroupsAndLeaves) {
    TKAVUXML msg;
    msg.Command = "c";
    msg.Add("g#=");
    msg.Add("g#v=1");
    // Lists are taken by index for the group line as well as the leaf.
    msg.Attributes(0)->Add("n=1");
    msg.Attributes(1)->Add("a=x");
    msg.Attributes(1)->Add("empty=");
    // The entry with an empty value is not written, so it is missing from the read-back list.
    msg.Attributes(1)->Add("b=y");
    const std::string wire =
        Decl +
        "<message command=\"c\">\r\n<g n=\"1\">\r\n<v a=\"x\" b=\"y\">1</v>\r\n</g>\r\n</message>";
    EXPECT_EQ(msg.Data(), wire);

    TKAVUXML back;
    back.SetData(wire);
    EXPECT_EQ(LinesOf(back), (std::vector<std::string>{"g#=", "g#v=1"}));
    EXPECT_EQ(back.Attributes(0)->Text(), "n=1\r\n");
    EXPECT_EQ(back.Attributes(1)->Text(), "a=x\r\nb=y\r\n");
}

// ---------------------------------------------------------------------------
// Reader

TEST(KAVUXMLCodec, RootAttributes) {
    struct Case {
        std::string Attrs;
        const char* Command;
        const char* TypeName;
        const char* TypeValue;
    };
    // Command is found by name in any position and letter case, with values quoted or not. The
    // type pair is whatever attribute comes second, so with command second its own name and value
    // fill TypeName and TypeValue, and a root with one attribute has no type.
    const Case cases[] = {
        {"command=\"x\" type=\"y\" extra=\"z\"", "x", "type", "y"},
        {"type=\"y\" command=\"x\"", "x", "command", "x"},
        {"COMMAND=x Action=list", "x", "Action", "list"},
        {"type=\"y\"", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        TKAVUXML msg;
        msg.SetData(Decl + "<message " + c.Attrs + "/>\r\n");
        EXPECT_EQ(msg.Command, c.Command) << c.Attrs;
        EXPECT_EQ(msg.TypeName, c.TypeName) << c.Attrs;
        EXPECT_EQ(msg.TypeValue, c.TypeValue) << c.Attrs;
        EXPECT_EQ(msg.Count(), 0);
    }
}

TEST(KAVUXMLCodec, ReaderContent) {
    struct Case {
        std::string Content;
        std::vector<std::string> Lines;
    };
    // Text outside elements is skipped while a leaf keeps its blanks, and a self-closed child of
    // its parent's name nests as a group. Only hex references and the known entity names decode,
    // so &apos; vanishes; a raw backslash comes back doubled and a raw CRLF as its backslash
    // pairs. A tab is part of a tag name, and an empty tag quietly ends the content.
    const Case cases[] = {
        {"junk<a> 1 </a>junk", {"a= 1 "}},
        {"<a/><b></b><c />", {"a=", "b=", "c="}},
        {"<a><a/></a>", {"a#=", "a#a="}},
        {"<v>&#x41;&#x4a;&apos;\\x</v>", {"v=AJ\\\\x"}},
        {"<v>a\r\nb</v>", {"v=a\\n\\lb"}},
        {"<g>x<a>1</a>y<b>2</b>z</g>", {"g#=", "g#a=1", "g#b=2"}},
        {"<a\tb>1</a\tb>", {"a\tb=1"}},
        {"<a k=\"v w\">1</a>", {"a=1"}},
        {"<>rest<a>1</a>", {}}, // an empty tag ends the content
    };
    for (const auto& c : cases) {
        TKAVUXML msg;
        msg.SetData(Root(c.Content));
        EXPECT_EQ(msg.Command, "x") << c.Content;
        EXPECT_EQ(LinesOf(msg), c.Lines) << c.Content;
    }
    // A blank inside a quoted value splits it into two attributes.
    TKAVUXML msg;
    msg.SetData(Root("<a k=\"v w\">1</a>"));
    // The blank splits the quoted text into "k=v" and a bare "w"; the quotes themselves are
    // dropped.
    EXPECT_EQ(msg.Attributes(0)->Text(), "k=v\r\nw\r\n");
}

TEST(KAVUXMLCodec, ReaderPrologueAndRoot) {
    struct Case {
        std::string Data;
        const char* Command; // empty: no root found
        int Lines;
    };
    // Finding no root is not an error: Command stays empty and no lines are read. A BOM and a
    // declaration of any encoding are passed over, closed elements before the root are skipped,
    // the root must be named "message" in lowercase, and anything after the first closing root tag
    // is ignored. An unclosed declaration yields nothing.
    const Case cases[] = {
        {"", "", 0},
        {"no markup at all", "", 0},
        {"<message command=\"x\"><a>1</a></message>", "x", 1},
        {"\xEF\xBB\xBF" + Decl + "<message command=\"x\"/>", "x", 0},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><message command=\"x\"/>", "x", 0},
        {"<?xml version=\"1.0\"?>\n<message command=\"x\"/>", "x", 0},
        {"<other>1</other><message command=\"x\"/>", "x", 0},
        {"<MESSAGE command=\"x\"/>", "", 0},
        {"<other>1</other>", "", 0},
        {"<message command=\"x\"><a>1</a></message><b>2</b></message>", "x", 1},
        {"<?xml encoding=\"", "", 0},
        // the declaration ends at the first ">" after the encoding's name
        {"<?xml version=\"1.0\" encoding=\"a><message command=y/>\"?><message command=\"x\"/>", "x",
         0},
        {"<?xml >", "", 0},
    };
    for (const auto& c : cases) {
        TKAVUXML msg;
        msg.SetData(c.Data);
        EXPECT_EQ(msg.Command, c.Command) << c.Data;
        EXPECT_EQ(msg.Count(), c.Lines) << c.Data;
    }
}

TEST(KAVUXMLCodec, ReaderDecodesUTF8) {
    TKAVUXML msg;
    msg.SetData(Root("<v>\xC3\xA9\xE2\x82\xAC</v>"));
    // Each UTF-8 sequence becomes one byte: é gives 0xE9, and a code point above 255 keeps only
    // its low byte.
    EXPECT_EQ(msg.Values("v"), "\xE9\xAC");
}

TEST(KAVUXMLCodec, FormatErrors) {
    struct Case {
        std::string Data;
        std::string Near;
    };
    // The quote starts where reading stopped and holds at most 20 characters, as the 26-letter tag
    // shows. A tab after the root's name, a closing tag with a blank, an element nested with
    // content inside its own name, or an unclosed element before the root each stop the reader.
    const Case cases[] = {
        // a start tag without ">"
        {Root("<a"), "a"},
        {Root("<abcdefghijklmnopqrstuvwxyz"), "abcdefghijklmnopqrst"},
        // a closing tag missing below the root
        {Root("<a>1</a><b>22</c>"), "22</c>"},
        // an element of its own tag with content
        {Root("<a><a>x</a></a>"), "x"},
        // a tab between the root's name and its attributes
        {Decl + "<message\tcommand=\"x\"><a>1</a></message>", "<a>1</a></message>"},
        // no closing tag of the root
        {Decl + "<message command=\"x\"><a>1</a>", "<a>1</a>"},
        // a closing tag with a blank does not match
        {Root("<a>1</a >"), "1</a >"},
        // a stray element before the root
        {"<x>1<message command=\"x\"/>", "1<message command=\"x"},
    };
    for (const auto& c : cases)
        ExpectFormatError(c.Data, c.Near);
}

TEST(KAVUXMLCodec, FormatErrorKeepsWhatWasRead) {
    TKAVUXML msg;
    ExpectFormatError(
        msg,
        Decl + "<message command=\"x\" type=\"y\">\r\n<a>1</a>\r\n<g><b>2</b><c>3</g></message>",
        "3");
    // Command, the type pair and the lines read before the unclosed c stay in the message after
    // the error.
    EXPECT_EQ(msg.Command, "x");
    EXPECT_EQ(msg.TypeName, "type");
    EXPECT_EQ(msg.TypeValue, "y");
    EXPECT_EQ(LinesOf(msg), (std::vector<std::string>{"a=1", "g#=", "g#b=2"}));
}

TEST(KAVUXMLCodec, FormatErrorNearCountsBytes) {
    // The reader works on the decoded text: "é" counts as one character.
    ExpectFormatError(Root("<a>\xC3\xA9"
                           "0123456789abcdefghijk"),
                      "\xE9"
                      "0123456789abcdefghi");
}

TEST(KAVUXMLCodec, AssigningDataStartsFromScratch) {
    // Each input fails, finds no root or holds other lines; in every case nothing of the earlier
    // message may survive.
    const std::string inputs[] = {"", "<other/>", Root("<a"), Root("<b>2</b>")};
    for (const auto& input : inputs) {
        TKAVUXML msg;
        msg.SetData(Decl + "<message command=\"old\" type=\"t\"><a k=\"v\">1</a></message>");
        ASSERT_EQ(msg.Count(), 1);
        // Some inputs throw; the state is checked either way.
        try {
            msg.SetData(input);
        } catch (const EKAVUError&) {
        }
        EXPECT_NE(msg.Command, "old") << input;
        EXPECT_EQ(msg.TypeName, "") << input;
        EXPECT_EQ(msg.IndexOfName("a"), -1) << input;
    }
}

TEST(KAVUXMLCodec, DeepNestingIsAFormatError) {
    auto nested = [](int aDepth) {
        std::string s;
        for (int i = 0; i < aDepth; ++i)
            s += "<g>";
        s += "<v>1</v>";
        for (int i = 0; i < aDepth; ++i)
            s += "</g>";
        return Root(s);
    };
    // Groups need distinct tags: the first "</g>" would end every "<g>".
    auto distinct = [](int aDepth) {
        std::string open, close;
        for (int i = 0; i < aDepth; ++i)
            open += "<g" + std::to_string(i) + ">";
        for (int i = aDepth - 1; i >= 0; --i)
            close += "</g" + std::to_string(i) + ">";
        return Root(open + "<v>1</v>" + close);
    };
    TKAVUXML msg;
    // 64 nested groups read as 64 group lines plus the leaf.
    msg.SetData(distinct(64));
    EXPECT_EQ(msg.Count(), 65);
    // The leaf's name joins 64 group names with "#": g0 to g9 take 3 characters each, g10 to g63
    // take 4 each, and v adds 1, so 30 + 216 + 1.
    EXPECT_EQ(msg.Names(64).size(),
              std::string("g0#g1#g2#g3#g4#g5#g6#g7#g8#g9#").size() + 54 * 4 + 1);
    try {
        // A 65th level passes the depth limit and fails, leaving the 64 group lines read before
        // it.
        msg.SetData(distinct(65));
        ADD_FAILURE();
    } catch (const EKAVUError& e) {
        EXPECT_EQ(e.Message(), "Bad XML format near \"<v>1</v></g64>\"");
    }
    EXPECT_EQ(msg.Count(), 64);
    try {
        // Even 100000 levels must end in the format error with code -1.
        msg.SetData(distinct(100000));
        ADD_FAILURE();
    } catch (const EKAVUError& e) {
        EXPECT_EQ(e.ErrorCode, -1);
    }
    // Same tags nest only as far as the first closing tag; this must not crash either.
    EXPECT_THROW(msg.SetData(nested(100000)), EKAVUError);
}

TEST(KAVUXMLCodec, DeepLinesWriteWithoutRecursion) {
    TKAVUXML msg;
    msg.Command = "c";
    std::string name;
    // Each group line opens a group inside the previous one.
    for (int i = 0; i < 2000; ++i) {
        name += "g#";
        msg.Add(name + "=");
    }
    std::string wire = msg.Data();
    // Each level writes "<g>" with CRLF, 5 bytes, and "</g>" with CRLF, 6 bytes.
    EXPECT_EQ(wire.size(), Decl.size() + std::string("<message command=\"c\">\r\n").size() +
                               2000 * (5 + 6) + std::string("</message>").size());
}

// Any 8-bit value stored through Escape comes back unchanged from the wire.
TEST(KAVUXMLCodec, EightBitValuesSurviveTheWire) {
    // A fixed seed makes the 400 values the same on every run.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> len(0, 64);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int n = 0; n < 400; ++n) {
        std::string value;
        int l = len(rng);
        for (int i = 0; i < l; ++i)
            value += static_cast<char>(byte(rng));
        if (n == 0)
            value = std::string("\0\x80\xFF\\\r\n&<>\"'#=", 13);
        TKAVUXML msg;
        msg.Command = "c";
        msg.Add("g#=");
        // The value goes through Escape both inside a group and at top level, so both writer paths
        // are checked.
        msg.Add("g#v=" + TKAVUXML::Escape(value));
        msg.Add("w=" + TKAVUXML::Escape(value));
        TKAVUXML back;
        back.SetData(msg.Data());
        ASSERT_EQ(back.Count(), 3);
        EXPECT_EQ(TKAVUXML::Unescape(back.Values("g#v")), value) << n;
        EXPECT_EQ(TKAVUXML::Unescape(back.Values("w")), value) << n;
    }
}

// ---------------------------------------------------------------------------
// Lines and attribute lists

TEST(KAVUXMLCodec, AttributeListsAndLines) {
    TKAVUXML msg;
    msg.SetValue("a", "1");
    msg.SetValue("b", "2");
    // Asking for the list of a name with no line returns null and adds nothing.
    EXPECT_EQ(msg.AttributesOf("c"), nullptr);
    EXPECT_EQ(msg.Count(), 2);
    TStringList* a = msg.AttributesOf("A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Count(), 0);
    EXPECT_EQ(msg.GetObject(0), a);
    EXPECT_EQ(msg.Attributes(0), a);
    EXPECT_EQ(std::as_const(msg).AttributeList(0), a);
    // Only looking attaches nothing.
    EXPECT_EQ(std::as_const(msg).AttributeList(1), nullptr);
    EXPECT_FALSE(HasAttributes(msg, 1));
    a->Add("k=v");
    // Assigning a new value keeps the line's place and its list.
    msg.SetValue("a", "3");
    EXPECT_EQ(LinesOf(msg), (std::vector<std::string>{"a=3", "b=2"}));
    EXPECT_EQ(msg.AttributesOf("a")->Text(), "k=v\r\n");
    // Assigning an empty value removes the line with its list.
    msg.SetValue("a", "");
    EXPECT_EQ(LinesOf(msg), (std::vector<std::string>{"b=2"}));
    EXPECT_FALSE(HasAttributes(msg, 0));
    // After the removal only index 0 exists; any other index, negative ones too, throws
    // EListError.
    EXPECT_THROW(msg.Attributes(1), EListError);
    EXPECT_THROW(msg.GetObject(-1), EListError);
    EXPECT_THROW((void)std::as_const(msg).AttributeList(1), EListError);

    msg.Command = "c";
    msg.TypeName = "type";
    msg.TypeValue = "t";
    // Clear resets Command and the type pair along with the lines.
    msg.Clear();
    EXPECT_EQ(msg.Count(), 0);
    EXPECT_EQ(msg.Command, "");
    EXPECT_EQ(msg.TypeName, "");
    EXPECT_EQ(msg.TypeValue, "");
}

TEST(KAVUXMLCodec, Streams) {
    TKAVUXML msg;
    msg.Command = "inquire_link";
    TMemoryStream stream(std::string("head"));
    // Writing starts at the current position, after "head", and leaves the position at 0.
    stream.SetPosition(4);
    msg.SaveToXMLStream(stream);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.DataString(), "head" + msg.Data());

    TMemoryStream body(msg.Data());
    body.SetPosition(10);
    TKAVUXML back;
    back.LoadFromXMLStream(body);
    EXPECT_EQ(back.Command, "inquire_link");

    TMemoryStream empty;
    // An empty stream clears the message without throwing.
    EXPECT_NO_THROW(back.LoadFromXMLStream(empty));
    EXPECT_EQ(back.Command, "");
    EXPECT_EQ(back.Count(), 0);
}

// ---------------------------------------------------------------------------
// Checks

TEST(KAVUXMLCodec, CheckCommand) {
    TKAVUXML msg;
    msg.Command = "nak";
    // The command compares with letter case, and a mismatch throws with code -1.
    EXPECT_NO_THROW(msg.CheckCommand("nak"));
    try {
        msg.CheckCommand("NAK");
        ADD_FAILURE();
    } catch (const EKAVUError& e) {
        EXPECT_EQ(e.Message(), "Expected command \"NAK\" but received \"nak\".");
        EXPECT_EQ(e.ErrorCode, -1);
    }
}

TEST(KAVUXMLCodec, CheckId) {
    struct Case {
        const char* Received; // nullptr: no id line
        TMessageId Expected;
        bool Passes;
    };
    // Ids compare as 64-bit patterns, so the text of 2^64 - 1 matches -1, while a missing or
    // non-number id reads as 0. The error quotes the expected id as signed and the received text
    // as it stands, empty when there is no line.
    const Case cases[] = {
        {"5", 5, true},  {"18446744073709551615", -1, true},
        {"x", 0, true},  {nullptr, 0, true},
        {"x", 5, false}, {nullptr, 5, false},
        {"6", 5, false},
    };
    for (const auto& c : cases) {
        TKAVUXML msg;
        if (c.Received != nullptr)
            msg.Add(std::string("id=") + c.Received);
        if (c.Passes) {
            EXPECT_NO_THROW(msg.CheckId(c.Expected));
            continue;
        }
        try {
            msg.CheckId(c.Expected);
            ADD_FAILURE();
        } catch (const EKAVUError& e) {
            EXPECT_EQ(e.Message(), "Expected id \"5\" but received \"" +
                                       std::string(c.Received ? c.Received : "") + "\".");
            EXPECT_EQ(e.ErrorCode, -1);
        }
    }
    TKAVUXML msg;
    msg.Add("id=1");
    try {
        msg.CheckId(-2);
        ADD_FAILURE();
    } catch (const EKAVUError& e) {
        EXPECT_EQ(e.Message(), "Expected id \"-2\" but received \"1\".");
    }
}

TEST(KAVUXMLCodec, IntValueOfAnElement) {
    TKAVUXML msg;
    msg.SetData("<message command=\"x\"><a>17</a><b>-5</b><c>abc</c><d></d>"
                "<e>2147483648</e><a>9</a></message>");
    const struct {
        const char* Name;
        int32_t Value;
    } cases[] = {{"a", 17}, {"A", 17}, {"b", -5}, {"c", 0}, {"d", 0}, {"e", 0}, {"g", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(msg.IntValue(c.Name), c.Value);
    }
}

TEST(KAVUXMLCodec, CheckError) {
    // Code 1 appears twice; the first entry's text is used.
    const TKAVUErrorText table[] = {{1, "First"}, {17, "Seventeen"}, {1, "Again"}};
    struct Case {
        const char* Line; // nullptr: no line
        int32_t Code;     // 0: passes
        const char* Message;
    };
    // A missing, empty, zero or non-number code passes. The name lookup ignores case, and codes
    // absent from the table, negative ones too, give "Unknown error N" with the code kept.
    const Case cases[] = {
        {nullptr, 0, ""},
        {"err_code=", 0, ""},
        {"err_code=0", 0, ""},
        {"err_code=abc", 0, ""},
        {"other=1", 0, ""},
        {"err_code=1", 1, "First"},
        {"ERR_CODE=17", 17, "Seventeen"},
        {"err_code=18", 18, "Unknown error 18"},
        {"err_code=-3", -3, "Unknown error -3"},
    };
    for (const auto& c : cases) {
        TKAVUXML msg;
        if (c.Line != nullptr)
            msg.Add(c.Line);
        if (c.Code == 0) {
            EXPECT_NO_THROW(msg.CheckError(table, "err_code"));
            continue;
        }
        try {
            msg.CheckError(table, "err_code");
            ADD_FAILURE() << c.Line;
        } catch (const EKAVUError& e) {
            EXPECT_EQ(e.Message(), c.Message);
            EXPECT_EQ(e.ErrorCode, c.Code);
        }
    }
    // An empty table fails every non-zero code.
    TKAVUXML msg;
    msg.Add("error=17");
    try {
        msg.CheckError({}, "error");
        ADD_FAILURE();
    } catch (const EKAVUError& e) {
        EXPECT_EQ(e.Message(), "Unknown error 17");
        EXPECT_EQ(e.ErrorCode, 17);
    }
}

// ---------------------------------------------------------------------------
// Text encodings

struct TCase {
    std::string In;
    std::string Out;
};

TEST(KAVUXMLEncodings, Escape) {
    // Backslash is doubled and CR and LF become the pairs \n and \l; every other byte, NUL, tab
    // and 0xFF included, is left alone, and "#13#10" is plain text.
    const TCase cases[] = {
        {"a\\b\rc\nd", "a\\\\b\\nc\\ld"},
        {"#13#10", "#13#10"},
        {"\\n", "\\\\n"},
        {"", ""},
        {std::string("\0\t\xFF", 3), std::string("\0\t\xFF", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TKAVUXML::Escape(c.In), c.Out) << c.In;
}

TEST(KAVUXMLEncodings, Unescape) {
    // A backslash followed by anything but a backslash, n or l is dropped with that character,
    // uppercase N and L included, and a trailing lone backslash vanishes.
    const TCase cases[] = {
        {"\\x", ""},      {"a\\", "a"},       {"\\N", ""},
        {"\\L", ""},      {"a\\\\b", "a\\b"}, {"x\\ny\\lz", "x\ry\nz"},
        {"\\\\n", "\\n"}, {"plain", "plain"}, {"\\\\\\", "\\"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TKAVUXML::Unescape(c.In), c.Out) << c.In;
}

TEST(KAVUXMLEncodings, XMLEscape) {
    // &, <, > and " are escaped but not the apostrophe; bytes below 0x20 become two-digit
    // uppercase hex references, and 0x7F and above stay as they are. Existing entities are escaped
    // again.
    const TCase cases[] = {
        {"a&b", "a&amp;b"},
        {"&amp;", "&amp;amp;"},
        {"\r\n", "&#x0D;&#x0A;"},
        {"<a>\"'", "&lt;a&gt;&quot;'"},
        {std::string("\0\x1F\x20\x7F\x80\xFF", 6), "&#x00;&#x1F; \x7F\x80\xFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TKAVUXML::XMLEscape(c.In), c.Out) << c.In;
}

TEST(KAVUXMLEncodings, XMLUnescape) {
    // Only the named entities and lowercase-x hex references decode; uppercase X, decimal, &apos;
    // and values above 0xFF give nothing, while leading zeros are fine. An & with no ; after it
    // drops the rest, an empty entity is dropped, and there is one pass only, so &amp;lt; ends as
    // &lt;.
    const TCase cases[] = {
        {"x&lt;y", "x<y"},
        {"&#x41;&#x4a;", "AJ"},
        {"&#X41;", ""},
        {"&apos;", ""},
        {"&#65;", ""},
        {"&#x100;", ""},
        {"a & b", "a "},
        {"&gt;&amp;&quot;", ">&\""},
        {"&#x00;&#xff;&#x0041;", std::string("\0\xFF"
                                             "A",
                                             3)},
        {"&;x", "x"},
        {"&#x;", ""},
        {"&amp;lt;", "&lt;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TKAVUXML::XMLUnescape(c.In), c.Out) << c.In;
}

TEST(KAVUXMLEncodings, DecodeEntity) {
    // Names match with case; after a lowercase "#x" the hex digits may be either case and any
    // count, as long as the value stays below 0x100.
    const TCase cases[] = {
        {"gt", ">"},   {"lt", "<"}, {"amp", "&"},     {"quot", "\""},
        {"#x9", "\t"}, {"GT", ""},  {"#x", ""},       {"#xg", ""},
        {"#x1FF", ""}, {"", ""},    {"#xFf", "\xFF"}, {"#x00000041", "A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeEntity(c.In), c.Out) << c.In;
}

TEST(KAVUXMLEncodings, EncodeUTF8) {
    // Each byte is taken as its own code point: 0x80 and above become two bytes, lower bytes pass
    // unchanged, NUL included.
    const TCase cases[] = {
        {"\x80", "\xC2\x80"},
        {"\xFF", "\xC3\xBF"},
        {"\xE9", "\xC3\xA9"},
        {std::string("plain\0\x7F", 7), std::string("plain\0\x7F", 7)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeUTF8(c.In), c.Out) << c.In;
}

TEST(KAVUXMLEncodings, DecodeUTF8) {
    // Decoding is lenient: stray continuation bytes, incomplete sequences and FE or FF lead bytes
    // are dropped, the byte after a cut-short lead is kept, overlong and four- to six-byte forms
    // are accepted, and each code point keeps only its low byte, so the BOM gives 0xFF.
    const TCase cases[] = {
        {"\xC3\xA9", "\xE9"},
        {"\x80", ""},
        {"\xC3"
         "A",
         "A"},
        {"\xE2\x82\xAC", "\xAC"},
        {"\xEF\xBB\xBF", "\xFF"},
        {"\xC1\x81", "A"},
        {"\xFE\xFF"
         "a",
         "a"},
        {"\xF0\x9F\x98\x80", std::string(1, '\0')},
        {"\xF8\x80\x80\x80\xA1", "!"},
        {"\xFC\x80\x80\x80\x80\xA1", "!"},
        {"\xE2\x82", ""},
        {"a\xE2\x82"
         "b",
         "ab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeUTF8(c.In), c.Out) << c.In;
}

TEST(KAVUXMLEncodings, UTF8RoundTripOfEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // All three encoder pairs give back every byte value.
    EXPECT_EQ(DecodeUTF8(EncodeUTF8(all)), all);
    EXPECT_EQ(TKAVUXML::Unescape(TKAVUXML::Escape(all)), all);
    EXPECT_EQ(TKAVUXML::XMLUnescape(TKAVUXML::XMLEscape(all)), all);
}

TEST(KAVUXMLEncodings, MaskPasswordHidesWhatTheReaderWouldTakeForThePassword) {
    const struct {
        std::string In, Out;
    } cases[] = {
        {"<name>a</name><password>s&amp;x</password>", "<name>a</name><password>***</password>"},
        {"<Password a=\"1\">s</Password>", "<Password a=\"1\">***</Password>"},
        {"< PASSWORD >s</PASSWORD>", "< PASSWORD >***</PASSWORD>"},
        {"<password><x>s</x></password><id>1</id>", "<password>***</password><id>1</id>"},
        {"<password>a</password><password>b</password>",
         "<password>***</password><password>***</password>"},
        {"<password/><id>1</id>", "<password/><id>1</id>"},
        {"<passwords>x</passwords><pass>y</pass>", "<passwords>x</passwords><pass>y</pass>"},
        {"<password>cut", "<password>***"},
        {"<password secret", "<password"},
        {"no tags", "no tags"},
        {"<a", "<a"},
    };
    // Only elements named password, in any letter case and with blanks or attributes in the tag,
    // have their content replaced by ***, nested markup included and each occurrence separately.
    // Self-closed tags and other names stay, content with no closing tag is masked to the end, and
    // a start tag with no > is cut after its name.
    for (const auto& c : cases)
        EXPECT_EQ(MaskPassword(c.In), c.Out) << c.In;
}

} // namespace
