// One KAVU message: the XML document flattened into name=value lines, with its writer and
// reader and the text encodings they use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/Classes.h"
#include "protocol/KAVUErrors.h"
#include "protocol/KAVURoutines.h"

// A message holds one line per element below the root, in document order:
//   leaf    "path#tag=value"   (value in the backslash form, see Escape)
//   group   "path#tag#="       (its children follow without a gap)
// where path is the tags of the enclosing groups, each followed by "#". The root's command
// and its second attribute are kept apart. Each line's object slot holds its attribute list
// (a TStringList of name=value lines) or nothing; the message owns these lists.
class TKAVUXML : public TStringList {
public:
    TKAVUXML() = default;
    ~TKAVUXML() override; // the slots free the attribute lists
    // Attribute lists are owned per message; a copy would lose or share them.
    TKAVUXML(const TKAVUXML&) = delete;
    TKAVUXML& operator=(const TKAVUXML&) = delete;

    std::string Command;   // the root's "command" attribute; empty for none
    std::string TypeName;  // name of the root's second attribute; empty for none
    std::string TypeValue; // value of that attribute

    // The writer: the message as UTF-8 XML. Leaves the message unchanged.
    std::string Data() const;
    // The reader: clears the message, then fills it from UTF-8 XML. Raises EKAVUError -1
    // "Bad XML format near ..." on malformed text, keeping what was read before the fault.
    void SetData(std::string_view aData);

    // Removes every line with its attribute list and empties the three root strings.
    void Clear() override;
    // The line's attribute list; a line without one gets a new empty list.
    TObject* GetObject(int aIndex) override;
    TStringList* Attributes(int aIndex);
    // The attribute list of the first line with that name (ignoring case), created empty
    // when the line has none; nullptr when no line has the name.
    TStringList* AttributesOf(const std::string& aName);
    // The line's attribute list, or nullptr when it has none; attaches nothing.
    const TStringList* AttributeList(int aIndex) const;

    // The value of the first element aName as a 32-bit integer; 0 when it is absent, empty
    // or not such a number.
    int32_t IntValue(const std::string& aName) const;

    // Reads the whole stream from its start.
    void LoadFromXMLStream(TStream& aStream);
    // Writes at the current position, then rewinds the stream to 0.
    void SaveToXMLStream(TStream& aStream) const;

    // The checks of an answer; each raises EKAVUError.
    void CheckCommand(const std::string& aCommand) const;
    void CheckId(TMessageId aId) const;
    // A non-zero code in element aElement raises with its text from aTable, or "Unknown
    // error %d" when the table has no such code.
    void CheckError(TKAVUErrorTable aTable, const std::string& aElement) const;

    // Backslash form of stored values: "\" -> "\\", CR -> "\n", LF -> "\l".
    static std::string Escape(std::string_view S);
    // Resolves the three pairs; any other pair and a trailing backslash are dropped.
    static std::string Unescape(std::string_view S);
    // Element text: & > < " as entities, every character below 32 as "&#xHH;".
    static std::string XMLEscape(std::string_view S);
    // Resolves the entities that DecodeEntity knows; others vanish; an "&" without ";"
    // ends the text.
    static std::string XMLUnescape(std::string_view S);

private:
    void WriteElements(std::string& aOut) const;
    void ParseContent(const std::string& aPrefix, std::string_view aContent, int aDepth,
                      size_t& aNameBudget);
};

// "gt", "lt", "amp", "quot" and "#x" with hexadecimal digits of a value up to 255 give
// their character; every other name gives an empty text.
std::string DecodeEntity(std::string_view aName);
// Each byte is taken as the Latin-1 code point of equal value.
std::string EncodeUTF8(std::string_view S);
// Code points keep their low 8 bits; stray and cut sequences are dropped.
std::string DecodeUTF8(std::string_view S);

// Message text for a log: the content of every password element replaced by "***". Tags
// are found as the reader finds them (blanks around the name, any letter case); an element
// that is not closed is masked to the end of the text.
std::string MaskPassword(std::string_view aData);
