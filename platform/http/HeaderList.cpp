/*
 * Keeps header fields in a vector in order of arrival, so repeated names stay separate entries and
 * a lookup by name is a linear scan. Find is the base of Has and Value, while ListsToken relies on
 * HasToken to look inside comma-separated values.
 */
#include "platform/http/HeaderList.h"

#include "platform/core/TextMatch.h"

#include <algorithm>

namespace qel::platform::http {

using core::SameText;

void HeaderList::Add(std::string_view name, std::string_view value)
{
    FFields.push_back({std::string(name), std::string(value)});
}

void HeaderList::Set(std::string_view name, std::string_view value)
{
    auto first = std::find_if(FFields.begin(), FFields.end(), [&](const HeaderField& f) { return SameText(f.Name, name); });
    if (first == FFields.end()) {
        Add(name, value);
        return;
    }
    // The first field keeps its place in the order; only the duplicates after it are erased.
    first->Value = std::string(value);
    FFields.erase(std::remove_if(first + 1, FFields.end(), [&](const HeaderField& f) { return SameText(f.Name, name); }),
                  FFields.end());
}

std::size_t HeaderList::Remove(std::string_view name)
{
    return std::erase_if(FFields, [&](const HeaderField& f) { return SameText(f.Name, name); });
}

bool HeaderList::Has(std::string_view name) const
{
    return Find(name).has_value();
}

std::optional<std::string> HeaderList::Find(std::string_view name) const
{
    for (const auto& f : FFields)
        if (SameText(f.Name, name))
            return f.Value;
    return std::nullopt;
}

std::string HeaderList::Value(std::string_view name) const
{
    // A missing field and one with an empty value look the same here; Has or Find tells them
    // apart.
    return Find(name).value_or(std::string());
}

std::vector<std::string> HeaderList::Values(std::string_view name) const
{
    std::vector<std::string> values;
    for (const auto& f : FFields)
        if (SameText(f.Name, name))
            values.push_back(f.Value);
    return values;
}

bool HeaderList::ListsToken(std::string_view name, std::string_view token) const
{
    for (const auto& f : FFields)
        if (SameText(f.Name, name) && HasToken(f.Value, token))
            return true;
    return false;
}

bool HasToken(std::string_view listValue, std::string_view token)
{
    // Items are compared whole: "close, Upgrade" holds "upgrade" but not "up".
    for (const auto& item : core::SplitStrict(listValue, ','))
        if (SameText(core::Trim(item), token))
            return true;
    return false;
}

} // namespace qel::platform::http
