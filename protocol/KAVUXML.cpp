/*
 * Maps protocol XML messages onto a string list. The root's command and second attribute go to
 * Command, TypeName and TypeValue. Each child element becomes a "name=value" line, with an
 * attribute list as its object when it has attributes. A nested element becomes a group line
 * "tag#=" followed by lines named "tag#child". SetData parses text into this form within depth and
 * name-size limits, and Data writes it back as UTF-8. Values are stored with backslash escapes for
 * CR, LF and backslash, and XML entities are applied only when reading or writing text.
 */
#include "protocol/KAVUXML.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/AuxStr.h"

namespace {

const char* const SXMLHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Groups nested deeper than this are refused: the reader recurses once per level and its
// input comes from the network.
constexpr int MaxGroupDepth = 64;

// Line names repeat the tags of every enclosing group, so deep groups with long tags could
// make the lines far larger than the text. Their total is held to a multiple of the text.
constexpr size_t NameBudgetFactor = 16;
// For a 1,000-byte text, the budget is 16 × 1,000 + 65,536 = 81,536 bytes of names, and each line
// costs its name length plus one.
constexpr size_t NameBudgetBase = 64 * 1024;

[[noreturn]] void RaiseFormatError(std::string_view aNear) {
    // Quotes at most 20 characters of the text where reading stopped.
    RaiseKAVUError(-1, "Bad XML format near \"" + std::string(aNear.substr(0, 20)) + "\"");
}

std::string FormatAttribute(const std::string& aName, const std::string& aValue) {
    // An empty value leaves the attribute out entirely.
    if (aValue.empty())
        return std::string();
    return " " + aName + "=\"" + aValue + "\"";
}

std::string FormatAttributes(const TStringList* aList) {
    std::string s;
    if (aList == nullptr)
        return s;
    for (int i = 0; i < aList->Count(); ++i)
        s += FormatAttribute(aList->Names(i), aList->ValueFromIndex(i));
    return s;
}

// Attribute text "a=\"1\" b=2" gives the lines "a=1" and "b=2": quotes go, blanks split.
std::unique_ptr<TStringList> SplitAttributes(std::string_view aText) {
    std::string s;
    s.reserve(aText.size());
    for (char c : aText)
        if (c != '"')
            s += c;
    auto list = std::make_unique<TStringList>();
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ')
            ++j;
        if (j > i)
            list->Add(s.substr(i, j - i));
        i = j;
    }
    return list;
}

// One element taken by ReadElement. Content and After are views into the text being parsed, valid
// only while that text lives.
struct TElement {
    std::string Tag;
    std::string AttrText;
    bool Empty = false;
    std::string_view Content;
    std::string_view After; // the text that followed the start tag, for error messages
};

// Consumes the next element of aText; false when there is none.
bool ReadElement(std::string_view& aText, TElement& aElement) {
    // Text before the next '<' is skipped. With no '<' left, the rest is consumed and the caller
    // sees the end.
    size_t lt = aText.find('<');
    if (lt == std::string_view::npos) {
        aText = std::string_view();
        return false;
    }
    aText.remove_prefix(lt + 1);
    size_t gt = aText.find('>');
    // A '<' with no later '>' raises instead of ending quietly.
    if (gt == std::string_view::npos)
        RaiseFormatError(aText);
    std::string tag = TrimStr(std::string(aText.substr(0, gt)));
    aText.remove_prefix(gt + 1);
    // A bare "<>" ends reading as if no element were left.
    if (tag.empty())
        return false;
    // A trailing '/' marks a self-closing element, e.g. "<delivery/>" gives tag "delivery" with
    // Empty set and no content.
    aElement.Empty = tag.back() == '/';
    if (aElement.Empty) {
        tag.pop_back();
        if (tag.empty())
            return false;
    }
    // Only a blank separates the name from the attributes.
    size_t sp = tag.find(' ');
    if (sp == std::string::npos) {
        aElement.AttrText.clear();
    } else {
        aElement.AttrText = TrimStr(tag.substr(sp + 1));
        tag.erase(sp);
    }
    aElement.Tag = std::move(tag);
    aElement.After = aText;
    if (aElement.Empty) {
        aElement.Content = std::string_view();
        return true;
    }
    // The closing tag must be exactly "</tag>". If it is missing, a format error is raised that
    // quotes the text after the start tag.
    const std::string closing = "</" + aElement.Tag + ">";
    // memmem runs in linear time whatever the tag, unlike a naive search.
    const void* hit = memmem(aText.data(), aText.size(), closing.data(), closing.size());
    if (hit == nullptr)
        RaiseFormatError(aText);
    size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - aText.data());
    aElement.Content = aText.substr(0, pos);
    // The input moves past the closing tag, so the next call reads the following sibling.
    aText.remove_prefix(pos + closing.size());
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Lines and attribute lists

TKAVUXML::~TKAVUXML() = default;

void TKAVUXML::Clear() {
    // Resets the root's attributes as well as the lines, so SetData starts from nothing.
    TStringList::Clear();
    Command.clear();
    TypeName.clear();
    TypeValue.clear();
}

// Creates an empty attribute list the first time a line without one is asked for it.
TObject* TKAVUXML::GetObject(int aIndex) {
    TObject* obj = TStringList::GetObject(aIndex);
    if (obj == nullptr) {
        PutObject(aIndex, std::make_unique<TStringList>());
        obj = TStringList::GetObject(aIndex);
    }
    return obj;
}

TStringList* TKAVUXML::Attributes(int aIndex) {
    auto* list = dynamic_cast<TStringList*>(GetObject(aIndex));
    if (list == nullptr)
        throw EListError(Format("Line %d holds no attribute list", aIndex));
    return list;
}

TStringList* TKAVUXML::AttributesOf(const std::string& aName) {
    // Gives nullptr when no line has the name. SendSMS and SetBilling call it just after setting
    // that value.
    int i = IndexOfName(aName);
    return i < 0 ? nullptr : Attributes(i);
}

const TStringList* TKAVUXML::AttributeList(int aIndex) const {
    // Read-only: unlike GetObject it creates nothing, so a line without attributes gives nullptr.
    return dynamic_cast<const TStringList*>(HeldObject(aIndex));
}

int32_t TKAVUXML::IntValue(const std::string& aName) const {
    // A value that is absent or not a number reads as 0, which CheckError treats as success.
    return StrToIntDef(Values(aName), 0);
}

// ---------------------------------------------------------------------------
// Writer

std::string TKAVUXML::Data() const {
    std::string s = SXMLHeader;
    s += "<message";
    s += FormatAttribute("command", Command);
    if (!TypeName.empty())
        s += FormatAttribute(TypeName, TypeValue);
    // With no lines the root closes itself: a by request gives <message command="by"/>.
    if (Count() == 0)
        s += "/";
    s += ">\r\n";
    WriteElements(s);
    if (Count() > 0)
        s += "</message>";
    // The whole text, header included, is encoded byte by byte at the end.
    return EncodeUTF8(s);
}

// Writes the lines as nested elements. The open groups are kept on an explicit stack, so
// that lines built with any number of "#" cannot exhaust the call stack; names are views
// into the lines, which stay unchanged while writing.
void TKAVUXML::WriteElements(std::string& aOut) const {
    struct TOpenGroup {
        std::string_view Prefix; // the group line's name, with its trailing "#"
        std::string_view Tag;
    };
    std::vector<TOpenGroup> open;
    const int n = Count();
    int i = 0;
    for (;;) {
        // For example, lines "a#=", "a#b=1", "c=2" write <a>, then <b>1</b>. Since "c" does not
        // start with "a#", </a> is written before <c>2</c>.
        const std::string_view prefix = open.empty() ? std::string_view() : open.back().Prefix;
        std::string_view line, name;
        if (i < n) {
            line = Strings(i);
            size_t eq = line.find('=');
            name = eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
        }
        // A group ends at the end of the lines, at a line outside its prefix, or at a line named
        // exactly like the group line. That last line then opens a fresh group on the next pass.
        bool groupDone = i >= n || (!prefix.empty() && !name.starts_with(prefix)) || name == prefix;
        if (groupDone) {
            if (open.empty())
                return;
            aOut += "</";
            aOut += open.back().Tag;
            aOut += ">\r\n";
            open.pop_back();
            continue;
        }
        if (!name.empty() && name.back() == '#') {
            size_t last = name.size() - 1;
            // The tag is the text after the previous '#': "a#b#" gives "b" and "a#" gives "a".
            size_t prev = last == 0 ? std::string_view::npos : name.rfind('#', last - 1);
            size_t start = prev == std::string_view::npos ? 0 : prev + 1;
            std::string_view tag = name.substr(start, last - start);
            aOut += "<";
            aOut += tag;
            aOut += FormatAttributes(AttributeList(i));
            aOut += ">\r\n";
            ++i;
            open.push_back(TOpenGroup{name, tag});
        } else if (!prefix.empty() || name.find('#') == std::string_view::npos) {
            size_t hash = name.rfind('#');
            std::string_view tag = hash == std::string_view::npos ? name : name.substr(hash + 1);
            aOut += "<";
            aOut += tag;
            aOut += FormatAttributes(AttributeList(i));
            aOut += ">";
            // The stored value is XML-escaped first and its backslash escapes are undone
            // afterwards. A stored "\n" becomes a raw CR, while "<" becomes "&lt;".
            aOut += Unescape(XMLEscape(line.substr(name.size() + 1)));
            aOut += "</";
            aOut += tag;
            aOut += ">\r\n";
            ++i;
        } else {
            // A child whose group line is missing is not written.
            ++i;
        }
    }
}

// ---------------------------------------------------------------------------
// Reader

void TKAVUXML::SetData(std::string_view aData) {
    // The decoded text stays alive until the end because the reader's views point into it.
    const std::string text = DecodeUTF8(aData);
    Clear();
    std::string_view rest(text);
    // The XML declaration is optional. When present, everything up to its '>' is skipped.
    size_t p = rest.find("<?xml ");
    if (p != std::string_view::npos) {
        rest.remove_prefix(p + 5);
        // The declared encoding's name is skipped, up to its closing quote; the body is
        // always UTF-8.
        size_t e = rest.find(" encoding=\"");
        if (e != std::string_view::npos) {
            rest.remove_prefix(e + 11);
            size_t q = rest.find('"');
            if (q != std::string_view::npos)
                rest.remove_prefix(q + 1);
        }
        size_t gt = rest.find('>');
        rest = gt == std::string_view::npos ? std::string_view() : rest.substr(gt + 1);
    }
    TElement root;
    // Elements before the root "message" are skipped, and with no such element the message stays
    // empty.
    for (;;) {
        if (!ReadElement(rest, root))
            return;
        if (root.Tag == "message")
            break;
    }
    std::unique_ptr<TStringList> attrs = SplitAttributes(root.AttrText);
    Command = attrs->Values("command");
    // The type is taken by position. <message command="send" type="sms"> gives TypeName "type" and
    // TypeValue "sms".
    if (attrs->Count() >= 2) {
        TypeName = attrs->Names(1);
        TypeValue = attrs->Values(TypeName);
    }
    if (!root.Empty) {
        size_t budget = NameBudgetFactor * text.size() + NameBudgetBase;
        ParseContent(std::string(), root.Content, 0, budget);
    }
}

void TKAVUXML::ParseContent(const std::string& aPrefix, std::string_view aContent, int aDepth,
                            size_t& aNameBudget) {
    TElement el;
    while (!aContent.empty()) {
        if (!ReadElement(aContent, el))
            return;
        std::unique_ptr<TStringList> attrs = SplitAttributes(el.AttrText);
        // A line without attributes gets no list here, and GetObject adds one later on demand.
        if (attrs->Count() == 0)
            attrs.reset();
        std::string name = aPrefix + el.Tag;
        // Each line charges its full name plus one for the '#' or '=' against the shared budget.
        // When the budget runs out, reading raises.
        if (name.size() + 1 > aNameBudget)
            RaiseFormatError(el.After);
        aNameBudget -= name.size() + 1;
        // Any '<' in the content makes a group. Otherwise the element is a leaf: its entities are
        // decoded, and its CR, LF and backslash are stored escaped.
        if (!el.Empty && el.Content.find('<') != std::string_view::npos) {
            // Groups at depths 0 to 63 are read, and a further nested group raises instead of
            // recursing.
            if (aDepth >= MaxGroupDepth)
                RaiseFormatError(el.After);
            name += '#';
            AddObject(name + "=", std::move(attrs));
            ParseContent(name, el.Content, aDepth + 1, aNameBudget);
        } else {
            AddObject(name + "=" + Escape(XMLUnescape(el.Content)), std::move(attrs));
        }
    }
}

// ---------------------------------------------------------------------------
// Streams

void TKAVUXML::LoadFromXMLStream(TStream& aStream) {
    // Reads from the start, whatever the stream's position.
    aStream.SetPosition(0);
    SetData(aStream.ReadRest());
}

void TKAVUXML::SaveToXMLStream(TStream& aStream) const {
    aStream.WriteString(Data());
    // Rewinds after writing so the stream can be read or sent from the start.
    aStream.SetPosition(0);
}

// ---------------------------------------------------------------------------
// Checks on answers

void TKAVUXML::CheckCommand(const std::string& aCommand) const {
    if (Command != aCommand)
        RaiseKAVUError(-1,
                       "Expected command \"" + aCommand + "\" but received \"" + Command + "\".");
}

void TKAVUXML::CheckId(TMessageId aId) const {
    const std::string received = Values("id");
    // Compared as parsed ids, not as text, so "18446744073709551615" matches -1. Text that does
    // not parse reads as 0.
    if (StrToId(received) != aId)
        RaiseKAVUError(-1,
                       "Expected id \"" + IntToStr(aId) + "\" but received \"" + received + "\".");
}

void TKAVUXML::CheckError(TKAVUErrorTable aTable, const std::string& aElement) const {
    const int32_t code = IntValue(aElement);
    // 0 means success. A nonzero code raises EKAVUError carrying that code, with the table's text
    // or "Unknown error N".
    if (code == 0)
        return;
    for (const TKAVUErrorText& e : aTable)
        if (e.Code == code)
            RaiseKAVUError(code, e.Text);
    RaiseKAVUError(code, Format("Unknown error %d", code));
}

// ---------------------------------------------------------------------------
// Text encodings

std::string TKAVUXML::Escape(std::string_view S) {
    // Keeps a value on one line: "a\r\nb" is stored as "a\n\lb", and a backslash is doubled.
    std::string r;
    r.reserve(S.size());
    for (char c : S) {
        switch (c) {
        case '\\':
            r += "\\\\";
            break;
        case '\r':
            r += "\\n";
            break;
        case '\n':
            r += "\\l";
            break;
        default:
            r += c;
        }
    }
    return r;
}

std::string TKAVUXML::Unescape(std::string_view S) {
    std::string r;
    r.reserve(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] != '\\') {
            r += S[i];
            continue;
        }
        // A final lone backslash is dropped.
        if (++i == S.size())
            break;
        switch (S[i]) {
        case '\\':
            r += '\\';
            break;
        case 'l':
            r += '\n';
            break;
        case 'n':
            r += '\r';
            break;
        default:
            break; // an unknown pair vanishes
        }
    }
    return r;
}

std::string TKAVUXML::XMLEscape(std::string_view S) {
    std::string r;
    r.reserve(S.size());
    for (char c : S) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '&':
            r += "&amp;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '<':
            r += "&lt;";
            break;
        case '"':
            r += "&quot;";
            break;
        default:
            // Other control bytes become hex references, e.g. tab gives "&#x09;", which
            // DecodeEntity reads back.
            if (u < 32) {
                r += "&#x";
                r += HexDigits[u >> 4];
                r += HexDigits[u & 0x0F];
                r += ';';
            } else {
                r += c;
            }
        }
    }
    return r;
}

std::string TKAVUXML::XMLUnescape(std::string_view S) {
    std::string r;
    r.reserve(S.size());
    size_t i = 0;
    while (i < S.size()) {
        if (S[i] != '&') {
            r += S[i++];
            continue;
        }
        size_t semi = S.find(';', i + 1);
        // An '&' with no later ';' ends the output, and the rest is dropped.
        if (semi == std::string_view::npos)
            break;
        r += DecodeEntity(S.substr(i + 1, semi - i - 1));
        i = semi + 1;
    }
    return r;
}

std::string DecodeEntity(std::string_view aName) {
    if (aName == "gt")
        return ">";
    if (aName == "lt")
        return "<";
    if (aName == "amp")
        return "&";
    if (aName == "quot")
        return "\"";
    // Unknown named entities decode to nothing. Numeric entities are read only in the "#x" hex
    // form, up to FF.
    if (aName.size() < 3 || aName[0] != '#' || aName[1] != 'x')
        return std::string();
    unsigned value = 0;
    for (char c : aName.substr(2)) {
        int d = HexDigitValue(c);
        if (d < 0)
            return std::string();
        value = value * 16 + static_cast<unsigned>(d);
        // Stops as soon as the value passes 255, so a long run of digits cannot overflow.
        if (value > 255)
            return std::string();
    }
    return std::string(1, static_cast<char>(value));
}

std::string EncodeUTF8(std::string_view S) {
    std::string r;
    r.reserve(S.size());
    for (char c : S) {
        const auto u = static_cast<unsigned char>(c);
        // Each byte is taken as a code point below 256: 0xE9 becomes C3 A9.
        if (u < 0x80) {
            r += c;
        } else {
            r += static_cast<char>(0xC0 | (u >> 6));
            r += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return r;
}

std::string DecodeUTF8(std::string_view S) {
    std::string r;
    r.reserve(S.size());
    size_t i = 0;
    const size_t n = S.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(S[i]);
        if (lead < 0x80) {
            r += S[i++];
            continue;
        }
        int count;
        uint32_t value;
        // Lead bytes of sequences up to six bytes long are accepted. Only the low 8 bits of the
        // value are kept, so C3 A9 gives 0xE9.
        if ((lead & 0xE0) == 0xC0) {
            count = 1;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            count = 2;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            count = 3;
            value = lead & 0x07;
        } else if ((lead & 0xFC) == 0xF8) {
            count = 4;
            value = lead & 0x03;
        } else if ((lead & 0xFE) == 0xFC) {
            count = 5;
            value = lead & 0x01;
        } else {
            ++i; // a lone continuation byte, FE or FF
            continue;
        }
        ++i;
        int taken = 0;
        while (taken < count && i < n && (static_cast<unsigned char>(S[i]) & 0xC0) == 0x80) {
            value = value * 64 + (static_cast<unsigned char>(S[i]) & 0x3F);
            ++i;
            ++taken;
        }
        // A cut sequence yields nothing; the scan goes on at the byte that cut it.
        if (taken == count)
            r += static_cast<char>(value & 0xFF);
    }
    return r;
}

std::string MaskPassword(std::string_view aData) {
    static const std::string mask = "***";
    std::string r;
    r.reserve(aData.size());
    size_t pos = 0;
    for (;;) {
        // Copies the text tag by tag. After a start tag named password (any case, not
        // self-closing) it writes "***" and resumes at the closing tag, so
        // "<password>x</password>" becomes "<password>***</password>".
        const size_t lt = aData.find('<', pos);
        if (lt == std::string_view::npos)
            break;
        const size_t gt = aData.find('>', lt + 1);
        std::string tag = TrimStr(std::string(aData.substr(lt + 1, gt - (lt + 1))));
        const bool empty = !tag.empty() && tag.back() == '/';
        // Only the name before the first blank is compared, so a password tag with attributes is
        // masked as well.
        tag = tag.substr(0, tag.find(' '));
        if (!SameText(tag, "password") || empty) {
            if (gt == std::string_view::npos)
                break;
            r.append(aData.substr(pos, gt + 1 - pos));
            pos = gt + 1;
            continue;
        }
        if (gt == std::string_view::npos) {
            // A cut start tag: what follows its name may be anything.
            const size_t name = aData.find(tag, lt);
            r.append(aData.substr(pos, name + tag.size() - pos));
            return r;
        }
        r.append(aData.substr(pos, gt + 1 - pos));
        r += mask;
        const size_t close = aData.find("</" + tag + ">", gt + 1);
        // With no closing tag, everything after the start tag is left out.
        if (close == std::string_view::npos)
            return r;
        pos = close;
    }
    r.append(aData.substr(pos));
    return r;
}
