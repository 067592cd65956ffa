#pragma once
// The library's JSON document: an ordered list of members read leniently and written compactly.
// Scalars keep the text they arrived with, so a message read and written back differs only
// in the members the caller changed (and in dropped whitespace and comments).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

enum TqelJSONtype : std::uint8_t {
    qelJSONUndefined, qelJSONObject, qelJSONList, qelJSONString, qelJSONNumber, qelJSONBoolean, qelJSONNull
};

class TqelJSON;
class TqelObjectJSON;

// Reference-counted handles: a member or document stays valid while a caller holds it.
using IqelJSON = std::shared_ptr<TqelJSON>;
using IqelObjectJSON = std::shared_ptr<TqelObjectJSON>;

// Deeper nesting than this fails the read, so hostile input cannot exhaust the stack.
inline constexpr int QEL_JSON_MAX_DEPTH = 512;

// One member of an object, or one element of an array (with an empty name).
class TqelObjectJSON {
public:
    TqelObjectJSON() = default;
    TqelObjectJSON(std::string aName, TqelJSONtype aType, std::string aValue = {});
    virtual ~TqelObjectJSON() = default;
    TqelObjectJSON(const TqelObjectJSON&) = delete;
    TqelObjectJSON& operator=(const TqelObjectJSON&) = delete;

    // The nested document of an object or array member, created on first use.
    virtual IqelJSON GetJSONObject();
    virtual TqelJSONtype GetJSONType() const { return FJSONType; }
    virtual void SetJSONObject(IqelJSON aValue) { FJSONObject = std::move(aValue); }
    virtual void SetJSONType(TqelJSONtype aValue) { FJSONType = aValue; }
    // Node and Item act on the nested document; a member without one gets an empty one and,
    // unless it is an array, becomes an object.
    virtual IqelObjectJSON GetNode(std::string_view aName);
    virtual void SetNode(std::string_view aName, IqelObjectJSON aValue);
    virtual IqelObjectJSON GetItem(std::int32_t aIndex);
    virtual void SetItem(std::int32_t aIndex, IqelObjectJSON aValue);
    // Scalars: the text as read, or the value as added. Objects and arrays: their JSON text.
    virtual std::string GetValue();
    virtual void SetValue(std::string aValue) { FValue = std::move(aValue); }
    virtual std::int32_t GetCount() const;
    virtual std::string GetName() const { return FName; }
    virtual void SetName(std::string aValue) { FName = std::move(aValue); }
    // Drops the nested document.
    virtual void Clear() { FJSONObject.reset(); }

    IqelJSON JSONObject() { return GetJSONObject(); }
    TqelJSONtype JSONType() const { return GetJSONType(); }
    IqelObjectJSON Node(std::string_view aName) { return GetNode(aName); }
    IqelObjectJSON Item(std::int32_t aIndex) { return GetItem(aIndex); }
    std::string Value() { return GetValue(); }
    std::int32_t Count() const { return GetCount(); }
    std::string Name() const { return GetName(); }
    // String values are written between double quotes unless this is off (embedded JSON).
    bool Quoted() const { return FQuoted; }
    void SetQuoted(bool aValue) { FQuoted = aValue; }
    // The stored scalar text, without deriving anything.
    const std::string& RawValue() const { return FValue; }
    bool HasJSONObject() const { return FJSONObject != nullptr; }

    // Appends the member's value as compact JSON.
    void WriteValue(std::string& aOut) const;

private:
    TqelJSON& NestedForAccess();

    std::string FName;
    TqelJSONtype FJSONType = qelJSONUndefined;
    std::string FValue;
    IqelJSON FJSONObject;
    bool FQuoted = true;
};

// The member list of a document.
class TqelObjectJSONList {
public:
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    // The first member with exactly this name, or none.
    IqelObjectJSON Node(std::string_view aName) const;
    // Member number aIndex from 0, or none when outside the list.
    IqelObjectJSON Item(std::int32_t aIndex) const;
    // Replaces the first member with that name; false when there is none.
    bool SetNode(std::string_view aName, IqelObjectJSON aValue);
    bool SetItem(std::int32_t aIndex, IqelObjectJSON aValue);
    void Add(IqelObjectJSON aValue) { FItems.push_back(std::move(aValue)); }
    void Clear() { FItems.clear(); }

    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    std::vector<IqelObjectJSON> FItems;
};

// A JSON object (named members) or array (elements), read leniently and written compactly.
class TqelJSON {
public:
    TqelJSON() = default;
    virtual ~TqelJSON() = default;
    TqelJSON(const TqelJSON&) = delete;
    TqelJSON& operator=(const TqelJSON&) = delete;

    virtual std::int32_t GetCount() const { return FList.Count(); }
    virtual IqelObjectJSON GetNode(std::string_view aName) const { return FList.Node(aName); }
    virtual void SetNode(std::string_view aName, IqelObjectJSON aValue);
    virtual IqelObjectJSON GetItem(std::int32_t aIndex) const { return FList.Item(aIndex); }
    virtual void SetItem(std::int32_t aIndex, IqelObjectJSON aValue);
    virtual bool GetIsArray() const { return FIsArray; }
    virtual void SetIsArray(bool aValue) { FIsArray = aValue; }

    // Each Add reuses the first member with that name when there is one: only its value is
    // set, its kind and nested document stay. Otherwise a new member is appended.
    virtual IqelObjectJSON AddPair(std::string_view aName, std::string_view aValue);
    virtual IqelObjectJSON AddPair(std::string_view aName, std::int32_t aValue);
    virtual IqelObjectJSON AddPair(std::string_view aName, std::int64_t aValue);
    virtual IqelObjectJSON AddPair(std::string_view aName, double aValue);
    virtual IqelObjectJSON AddPair(std::string_view aName, bool aValue);
    // aValue is JSON text for the nested document; empty text gives an empty object.
    virtual IqelObjectJSON AddObject(std::string_view aName, std::string_view aValue);
    virtual IqelObjectJSON AddArray(std::string_view aName, std::string_view aValue);
    virtual void Clear() { FList.Clear(); }
    // Clears the document and reads aText into it. Never throws; on malformed input the
    // document keeps what was built before the reader stopped, and the result is false.
    virtual bool Read(std::string_view aText);
    virtual std::string GetText() const;

    // A null member.
    IqelObjectJSON AddPair(std::string_view aName);
    // Keeps a string literal from choosing the Boolean overload.
    IqelObjectJSON AddPair(std::string_view aName, const char* aValue) {
        return AddPair(aName, std::string_view(aValue));
    }
    IqelObjectJSON AddPair(std::string_view aName, const std::string& aValue) {
        return AddPair(aName, std::string_view(aValue));
    }

    std::int32_t Count() const { return GetCount(); }
    std::string Text() const { return GetText(); }
    IqelObjectJSON Item(std::int32_t aIndex) const { return GetItem(aIndex); }
    IqelObjectJSON Node(std::string_view aName) const { return GetNode(aName); }
    bool IsArray() const { return GetIsArray(); }
    // When on, names of new members and values of new string members are escaped when added.
    bool EscapeStrings() const { return FEscapeStrings; }
    void SetEscapeStrings(bool aValue) { FEscapeStrings = aValue; }
    const TqelObjectJSONList& List() const { return FList; }

    // Appends the document as compact JSON.
    void WriteText(std::string& aOut) const;
    // Appends the members as array elements, whatever IsArray says.
    void WriteElements(std::string& aOut) const;
    // Appends a member read from text; for the reader.
    void AddMember(IqelObjectJSON aValue) { FList.Add(std::move(aValue)); }

private:
    IqelObjectJSON AddScalar(std::string_view aName, TqelJSONtype aType, std::string aValue, bool aQuoted = true);
    IqelObjectJSON AddNested(std::string_view aName, TqelJSONtype aType, std::string_view aText);
    std::string StoredName(std::string_view aName) const;

    TqelObjectJSONList FList;
    bool FIsArray = false;
    bool FEscapeStrings = false;
};

// Escapes text for a JSON string: control characters, the double quote, "/" and "\", and
// every character from U+0080 up as \uXXXX UTF-16 units (two for characters beyond the BMP).
// Invalid UTF-8 bytes count as U+FFFD.
std::string EscapeJSONString(std::string_view aText);
// The text of a string as the reader keeps it (escapes as written) with its escapes resolved;
// \uXXXX units become UTF-8 and a lone surrogate becomes U+FFFD. Unknown escapes keep the
// escaped character.
std::string UnescapeJSONString(std::string_view aRaw);

} // namespace qel
