#include "qelJSON.h"

#include "platform/core/Utf8.h"

#include <charconv>
#include <cmath>

namespace qel {

// ---------------------------------------------------------------------------------------
// Reader: a recursive descent over a borrowed text. Every look checks the end first, and the
// nesting depth is bounded, so any input ends in success or a clean failure.

namespace {

bool IsBlank(char c) {
    // Vertical tab is deliberately not among them.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class TqelJSONReader {
public:
    explicit TqelJSONReader(std::string_view aText) : FText(aText) {}

    bool ReadDocument(TqelJSON& aDoc) {
        // Only the very first character decides; blanks before "[" make it an object.
        const bool isArray = !FText.empty() && FText.front() == '[';
        aDoc.SetIsArray(isArray);
        return ReadMembers(aDoc, isArray, 1);
    }

private:
    bool AtEnd() const { return FPos >= FText.size(); }
    char Peek() const { return FText[FPos]; }

    bool Expect(char c) {
        if (AtEnd() || Peek() != c) return false;
        ++FPos;
        return true;
    }

    // Blanks, and "#" comments running to the next LF (which goes with them).
    void SkipBlanks() {
        while (!AtEnd()) {
            if (IsBlank(Peek())) {
                ++FPos;
            } else if (Peek() == '#') {
                const auto lf = FText.find('\n', FPos);
                FPos = (lf == std::string_view::npos) ? FText.size() : lf + 1;
            } else {
                return;
            }
        }
    }

    // An object's members or an array's elements, brackets included. Commas between them
    // are optional and one may precede the closing bracket. A failure rewinds to the start.
    bool ReadMembers(TqelJSON& aDoc, bool aArray, int aDepth) {
        const std::size_t start = FPos;
        if (aDepth > QEL_JSON_MAX_DEPTH || !ReadMemberList(aDoc, aArray, aDepth)) {
            FPos = start;
            return false;
        }
        return true;
    }

    bool ReadMemberList(TqelJSON& aDoc, bool aArray, int aDepth) {
        SkipBlanks();
        if (!Expect(aArray ? '[' : '{')) return false;
        const char close = aArray ? ']' : '}';
        for (;;) {
            SkipBlanks();
            if (AtEnd()) return false;
            if (Peek() == close) {
                ++FPos;
                return true;
            }
            std::string_view name;
            if (!aArray && !ReadName(name)) return false;
            if (!ReadValue(aDoc, name, aDepth)) return false;
            SkipBlanks();
            Expect(',');
        }
    }

    bool ReadName(std::string_view& aName) {
        if (!ReadString(aName, true)) return false;
        SkipBlanks();
        if (!Expect(':')) return false;
        SkipBlanks();
        return true;
    }

    bool ReadValue(TqelJSON& aDoc, std::string_view aName, int aDepth) {
        if (AtEnd()) return false;
        const char c = Peek();
        if (c == '{' || c == '[') return ReadNested(aDoc, aName, c == '[', aDepth);
        std::string_view text;
        TqelJSONtype type = qelJSONUndefined;
        if (c == '"') {
            type = qelJSONString;
            if (!ReadString(text)) return false;
        } else if (c == '+' || c == '-' || IsDigit(c)) {
            type = qelJSONNumber;
            if (!ReadNumber(text)) return false;
        } else if (Lower(c) == 't' || Lower(c) == 'f' || Lower(c) == 'n') {
            type = Lower(c) == 'n' ? qelJSONNull : qelJSONBoolean;
            text = Lower(c) == 't' ? "true" : Lower(c) == 'f' ? "false" : "null";
            if (!ReadWord(text)) return false;
        } else {
            return false;
        }
        aDoc.AddMember(std::make_shared<TqelObjectJSON>(std::string(aName), type, std::string(text)));
        return true;
    }

    // The member is kept even when its nested read fails, with what was read so far; one
    // that would lie too deep is not made at all, so what is kept stays readable.
    bool ReadNested(TqelJSON& aDoc, std::string_view aName, bool aArray, int aDepth) {
        if (aDepth >= QEL_JSON_MAX_DEPTH) return false;
        auto member = std::make_shared<TqelObjectJSON>(std::string(aName), aArray ? qelJSONList : qelJSONObject);
        auto nested = std::make_shared<TqelJSON>();
        nested->SetIsArray(aArray);
        member->SetJSONObject(nested);
        aDoc.AddMember(member);
        return ReadMembers(*nested, aArray, aDepth + 1);
    }

    // The raw characters between the quotes, escapes left as they are. A backslash takes the
    // next character with it, and all of "\uXXXX" when four hexadecimal digits follow (the
    // digits alone decide, so a string tokenises the same whatever text comes after it).
    // A quote right after a backslash that was itself escaped ends the string only before
    // "}", "]" or "," (or ":" after a name, so written names read back); elsewhere it is
    // taken as part of the text.
    bool ReadString(std::string_view& aRaw, bool aName = false) {
        if (!Expect('"')) return false;
        const std::size_t begin = FPos;
        while (!AtEnd()) {
            const char c = Peek();
            if (c == '\\') {
                if (FText.size() - FPos < 2) return false;
                FPos += IsUnicodeEscape() ? 6 : 2;
                continue;
            }
            if (c == '"' && (FText[FPos - 1] != '\\' || ClosesAfterEscapedBackslash(aName))) {
                aRaw = FText.substr(begin, FPos - begin);
                ++FPos;
                return true;
            }
            ++FPos;
        }
        return false;
    }

    bool IsUnicodeEscape() const {
        if (FText[FPos + 1] != 'u' || FText.size() - FPos < 6) return false;
        for (std::size_t i = FPos + 2; i < FPos + 6; ++i)
            if (!IsHexDigit(FText[i])) return false;
        return true;
    }

    bool ClosesAfterEscapedBackslash(bool aName) const {
        if (FPos + 1 >= FText.size()) return false;
        const char next = FText[FPos + 1];
        return next == '}' || next == ']' || next == ',' || (aName && next == ':');
    }

    // [+-]digits[.digits][(e|E)[+-]digits], kept exactly as written.
    bool ReadNumber(std::string_view& aRaw) {
        const std::size_t begin = FPos;
        if (Peek() == '+' || Peek() == '-') ++FPos;
        if (!ReadDigits()) return false;
        if (!AtEnd() && Peek() == '.') {
            ++FPos;
            if (!ReadDigits()) return false;
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
            ++FPos;
            if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++FPos;
            if (!ReadDigits()) return false;
        }
        aRaw = FText.substr(begin, FPos - begin);
        return true;
    }

    bool ReadDigits() {
        const std::size_t begin = FPos;
        while (!AtEnd() && IsDigit(Peek())) ++FPos;
        return FPos > begin;
    }

    // A literal compared without case.
    bool ReadWord(std::string_view aWord) {
        if (FText.size() - FPos < aWord.size()) return false;
        for (std::size_t i = 0; i < aWord.size(); ++i)
            if (Lower(FText[FPos + i]) != aWord[i]) return false;
        FPos += aWord.size();
        return true;
    }

    std::string_view FText;
    std::size_t FPos = 0;
};

// ---------------------------------------------------------------------------------------
// Escaping

void AppendUnit(std::string& aOut, std::uint32_t aUnit) {
    static constexpr char hex[] = "0123456789ABCDEF";
    aOut += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) aOut += hex[(aUnit >> shift) & 0xF];
}

void AppendAscii(std::string& aOut, char c) {
    switch (c) {
    case '\b': aOut += "\\b"; return;
    case '\t': aOut += "\\t"; return;
    case '\n': aOut += "\\n"; return;
    case '\f': aOut += "\\f"; return;
    case '\r': aOut += "\\r"; return;
    case '"': case '/': case '\\': aOut += '\\'; aOut += c; return;
    default: break;
    }
    if (static_cast<unsigned char>(c) < 0x20) AppendUnit(aOut, static_cast<unsigned char>(c));
    else aOut += c;
}

std::string FormatDouble(double aValue) {
    // A non-finite value has no JSON spelling.
    if (!std::isfinite(aValue)) return "null";
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, aValue);
    return std::string(buf, r.ptr);
}

bool IsEmbeddedJSON(std::string_view aText) {
    return !aText.empty() && (aText.front() == '{' || aText.front() == '[');
}

} // namespace

std::string EscapeJSONString(std::string_view aText) {
    std::string out;
    out.reserve(aText.size() + aText.size() / 8);
    std::size_t i = 0;
    while (i < aText.size()) {
        if (static_cast<unsigned char>(aText[i]) < 0x80) {
            AppendAscii(out, aText[i++]);
            continue;
        }
        // Each byte of an ill-formed part counts as one U+FFFD.
        const auto step = platform::core::NextUtf8(aText, i);
        const std::uint32_t cp = step.CodePoint;
        i += step.Valid ? step.Size : 1;
        if (cp >= 0x10000) {
            AppendUnit(out, 0xD800 + ((cp - 0x10000) >> 10));
            AppendUnit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            AppendUnit(out, cp);
        }
    }
    return out;
}

namespace {

bool ReadHexUnit(std::string_view aText, std::size_t aAt, std::uint32_t& aUnit) {
    if (aText.size() < aAt + 4) return false;
    aUnit = 0;
    for (std::size_t i = aAt; i < aAt + 4; ++i) {
        const char c = aText[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        aUnit = aUnit << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
}

void AppendUtf8(std::string& aOut, std::uint32_t aCodePoint) {
    if (aCodePoint < 0x80) {
        aOut += static_cast<char>(aCodePoint);
    } else if (aCodePoint < 0x800) {
        aOut += static_cast<char>(0xC0 | aCodePoint >> 6);
        aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
    } else if (aCodePoint < 0x10000) {
        aOut += static_cast<char>(0xE0 | aCodePoint >> 12);
        aOut += static_cast<char>(0x80 | (aCodePoint >> 6 & 0x3F));
        aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
    } else {
        aOut += static_cast<char>(0xF0 | aCodePoint >> 18);
        aOut += static_cast<char>(0x80 | (aCodePoint >> 12 & 0x3F));
        aOut += static_cast<char>(0x80 | (aCodePoint >> 6 & 0x3F));
        aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
    }
}

// One \uXXXX escape at aAt (the backslash), with its low surrogate when one follows; the
// characters it used, 0 when the digits are not there.
std::size_t AppendUnicodeEscape(std::string& aOut, std::string_view aRaw, std::size_t aAt) {
    std::uint32_t unit = 0;
    if (!ReadHexUnit(aRaw, aAt + 2, unit)) return 0;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low = 0;
        if (aRaw.substr(aAt + 6, 2) == "\\u" && ReadHexUnit(aRaw, aAt + 8, low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
            AppendUtf8(aOut, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            return 12;
        }
        unit = platform::core::kReplacementCharacter;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        unit = platform::core::kReplacementCharacter;
    }
    AppendUtf8(aOut, unit);
    return 6;
}

} // namespace

std::string UnescapeJSONString(std::string_view aRaw) {
    std::string out;
    out.reserve(aRaw.size());
    std::size_t i = 0;
    while (i < aRaw.size()) {
        const char c = aRaw[i];
        if (c != '\\' || i + 1 == aRaw.size()) {
            out += c;
            ++i;
            continue;
        }
        const char next = aRaw[i + 1];
        if (next == 'u') {
            if (const std::size_t used = AppendUnicodeEscape(out, aRaw, i)) {
                i += used;
                continue;
            }
        }
        switch (next) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        default: out += next; break;
        }
        i += 2;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Members

TqelObjectJSON::TqelObjectJSON(std::string aName, TqelJSONtype aType, std::string aValue)
    : FName(std::move(aName)), FJSONType(aType), FValue(std::move(aValue)) {}

IqelJSON TqelObjectJSON::GetJSONObject() {
    if (!FJSONObject) {
        FJSONObject = std::make_shared<TqelJSON>();
        FJSONObject->SetIsArray(FJSONType == qelJSONList);
    }
    return FJSONObject;
}

TqelJSON& TqelObjectJSON::NestedForAccess() {
    if (!FJSONObject && FJSONType != qelJSONList) FJSONType = qelJSONObject;
    return *GetJSONObject();
}

IqelObjectJSON TqelObjectJSON::GetNode(std::string_view aName) { return NestedForAccess().GetNode(aName); }

void TqelObjectJSON::SetNode(std::string_view aName, IqelObjectJSON aValue) {
    NestedForAccess().SetNode(aName, std::move(aValue));
}

IqelObjectJSON TqelObjectJSON::GetItem(std::int32_t aIndex) { return NestedForAccess().GetItem(aIndex); }

void TqelObjectJSON::SetItem(std::int32_t aIndex, IqelObjectJSON aValue) {
    NestedForAccess().SetItem(aIndex, std::move(aValue));
}

std::string TqelObjectJSON::GetValue() {
    if (FJSONType == qelJSONObject) return FJSONObject ? FJSONObject->GetText() : "{}";
    if (FJSONType == qelJSONList) {
        if (!FJSONObject) return "[]";
        FJSONObject->SetIsArray(true);
        return FJSONObject->GetText();
    }
    return FValue;
}

std::int32_t TqelObjectJSON::GetCount() const { return FJSONObject ? FJSONObject->GetCount() : 0; }

void TqelObjectJSON::WriteValue(std::string& aOut) const {
    switch (FJSONType) {
    case qelJSONObject:
        if (FJSONObject) FJSONObject->WriteText(aOut);
        else aOut += "{}";
        break;
    case qelJSONList:
        if (FJSONObject) FJSONObject->WriteElements(aOut);
        else aOut += "[]";
        break;
    case qelJSONString:
        if (FQuoted && (FValue.empty() || FValue.front() != '"')) {
            aOut += '"';
            aOut += FValue;
            aOut += '"';
        } else {
            aOut += FValue;
        }
        break;
    case qelJSONNumber:
        // A decimal comma from a localised number becomes a point.
        for (char c : FValue) aOut += (c == ',') ? '.' : c;
        break;
    case qelJSONBoolean: aOut += FValue; break;
    case qelJSONNull: aOut += "null"; break;
    case qelJSONUndefined: break;
    }
}

// ---------------------------------------------------------------------------------------
// Member list

IqelObjectJSON TqelObjectJSONList::Node(std::string_view aName) const {
    for (const auto& m : FItems)
        if (m->Name() == aName) return m;
    return nullptr;
}

IqelObjectJSON TqelObjectJSONList::Item(std::int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= Count()) return nullptr;
    return FItems[static_cast<std::size_t>(aIndex)];
}

// The list never holds an empty handle, so a null replacement is ignored.
bool TqelObjectJSONList::SetNode(std::string_view aName, IqelObjectJSON aValue) {
    if (!aValue) return false;
    for (auto& m : FItems) {
        if (m->Name() == aName) {
            m = std::move(aValue);
            return true;
        }
    }
    return false;
}

bool TqelObjectJSONList::SetItem(std::int32_t aIndex, IqelObjectJSON aValue) {
    if (!aValue || aIndex < 0 || aIndex >= Count()) return false;
    FItems[static_cast<std::size_t>(aIndex)] = std::move(aValue);
    return true;
}

// ---------------------------------------------------------------------------------------
// Document

void TqelJSON::SetNode(std::string_view aName, IqelObjectJSON aValue) { FList.SetNode(aName, std::move(aValue)); }

void TqelJSON::SetItem(std::int32_t aIndex, IqelObjectJSON aValue) { FList.SetItem(aIndex, std::move(aValue)); }

bool TqelJSON::Read(std::string_view aText) {
    FList.Clear();
    return TqelJSONReader(aText).ReadDocument(*this);
}

std::string TqelJSON::GetText() const {
    std::string out;
    WriteText(out);
    return out;
}

void TqelJSON::WriteText(std::string& aOut) const {
    if (FList.Count() == 0) {
        aOut += FIsArray ? "[]" : "{}";
        return;
    }
    aOut += FIsArray ? '[' : '{';
    bool first = true;
    for (const auto& m : FList) {
        // A member that wrote nothing must not leave a doubled comma.
        if (!first && aOut.back() != ',') aOut += ',';
        first = false;
        if (!FIsArray) {
            aOut += '"';
            aOut += m->Name();
            aOut += "\":";
        }
        m->WriteValue(aOut);
    }
    aOut += FIsArray ? ']' : '}';
}

void TqelJSON::WriteElements(std::string& aOut) const {
    aOut += '[';
    bool first = true;
    for (const auto& m : FList) {
        if (!first) aOut += ',';
        first = false;
        m->WriteValue(aOut);
    }
    aOut += ']';
}

std::string TqelJSON::StoredName(std::string_view aName) const {
    return FEscapeStrings ? EscapeJSONString(aName) : std::string(aName);
}

IqelObjectJSON TqelJSON::AddScalar(std::string_view aName, TqelJSONtype aType, std::string aValue, bool aQuoted) {
    std::string name = StoredName(aName);
    if (auto existing = FList.Node(name)) {
        existing->SetValue(std::move(aValue));
        return existing;
    }
    auto member = std::make_shared<TqelObjectJSON>(std::move(name), aType, std::move(aValue));
    member->SetQuoted(aQuoted);
    FList.Add(member);
    return member;
}

IqelObjectJSON TqelJSON::AddNested(std::string_view aName, TqelJSONtype aType, std::string_view aText) {
    std::string name = StoredName(aName);
    if (auto existing = FList.Node(name)) {
        existing->SetValue(std::string(aText));
        return existing;
    }
    auto member = std::make_shared<TqelObjectJSON>(std::move(name), aType);
    auto nested = std::make_shared<TqelJSON>();
    nested->Read(aText);
    member->SetJSONObject(std::move(nested));
    FList.Add(member);
    return member;
}

IqelObjectJSON TqelJSON::AddPair(std::string_view aName, std::string_view aValue) {
    // Text that is itself JSON goes out unquoted and, being JSON already, unescaped.
    const bool embedded = IsEmbeddedJSON(aValue);
    return AddScalar(aName, qelJSONString,
                     (FEscapeStrings && !embedded) ? EscapeJSONString(aValue) : std::string(aValue), !embedded);
}

IqelObjectJSON TqelJSON::AddPair(std::string_view aName, std::int32_t aValue) {
    return AddScalar(aName, qelJSONNumber, std::to_string(aValue));
}

IqelObjectJSON TqelJSON::AddPair(std::string_view aName, std::int64_t aValue) {
    return AddScalar(aName, qelJSONNumber, std::to_string(aValue));
}

IqelObjectJSON TqelJSON::AddPair(std::string_view aName, double aValue) {
    return AddScalar(aName, qelJSONNumber, FormatDouble(aValue));
}

IqelObjectJSON TqelJSON::AddPair(std::string_view aName, bool aValue) {
    return AddScalar(aName, qelJSONBoolean, aValue ? "true" : "false");
}

IqelObjectJSON TqelJSON::AddPair(std::string_view aName) { return AddScalar(aName, qelJSONNull, std::string()); }

IqelObjectJSON TqelJSON::AddObject(std::string_view aName, std::string_view aValue) {
    return AddNested(aName, qelJSONObject, aValue);
}

IqelObjectJSON TqelJSON::AddArray(std::string_view aName, std::string_view aValue) {
    return AddNested(aName, qelJSONList, aValue);
}

} // namespace qel
