#pragma once
// An ordered list of header fields: names compare without case, the order of arrival is kept.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::http {

struct HeaderField {
    std::string Name;
    std::string Value;
};

class HeaderList {
public:
    void Add(std::string_view name, std::string_view value);
    // Replaces the first field of that name (dropping any others), or adds one.
    void Set(std::string_view name, std::string_view value);
    // Removes every field of that name; returns how many went.
    std::size_t Remove(std::string_view name);

    bool Has(std::string_view name) const;
    // The first field's value.
    std::optional<std::string> Find(std::string_view name) const;
    // The first field's value, or empty.
    std::string Value(std::string_view name) const;
    // Every value of that name, in order.
    std::vector<std::string> Values(std::string_view name) const;
    // Any field of that name lists the token (see HasToken).
    bool ListsToken(std::string_view name, std::string_view token) const;

    std::size_t Count() const { return FFields.size(); }
    bool Empty() const { return FFields.empty(); }
    const HeaderField& operator[](std::size_t i) const { return FFields[i]; }
    auto begin() const { return FFields.begin(); }
    auto end() const { return FFields.end(); }
    void Clear() { FFields.clear(); }

private:
    std::vector<HeaderField> FFields;
};

// True when the comma-separated header value holds the token (RFC 7230 section 7 list syntax;
// tokens compare without case, blanks around items are ignored).
bool HasToken(std::string_view listValue, std::string_view token);

} // namespace qel::platform::http
