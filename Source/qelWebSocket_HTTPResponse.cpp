/*
 * Turns a comma-separated list of request names into the joined texts of the matching documents.
 * All lookups and registrations go through one process-wide list, seeded with the built-in classes
 * and guarded by its mutex.
 */
#include "qelWebSocket_HTTPResponse.h"

#include "qelWebSocket_Resources.h"

#include "platform/core/TextMatch.h"

#include <mutex>
#include <optional>
#include <set>

namespace qel {

namespace {

struct Registry {
    std::mutex Lock;
    std::vector<TqelWSHTTPResponseClass> Classes = BuiltInDocumentClasses();
};

Registry& TheRegistry()
{
    // Constructed on first use, which C++ makes thread-safe.
    static Registry registry;
    return registry;
}

std::optional<TqelWSHTTPResponseClass> ClassFor(const std::string& aName)
{
    auto& registry = TheRegistry();
    std::lock_guard l(registry.Lock);
    for (const auto& c : registry.Classes)
        if (platform::core::SameText(c.GetFileName(), aName))
            return c;
    return std::nullopt;
}

} // namespace

void TqelWSHTTPResponse::RegisterFileName(const TqelWSHTTPResponseClass& aClass)
{
    auto& registry = TheRegistry();
    std::lock_guard l(registry.Lock);
    registry.Classes.push_back(aClass);
}

std::string TqelWSHTTPResponse::GetResponseMessage(const std::string& aFileName)
{
    std::string message;
    for (const auto& name : platform::core::SplitStrict(aFileName)) {
        const auto documentClass = ClassFor(name);
        if (!documentClass)
            continue;
        // A document whose resource is missing counts as not there, so it adds no line either.
        const std::string text = documentClass->Create()->GetResponse();
        if (!text.empty())
            message += text + "\r\n";
    }
    return message;
}

bool TqelWSHTTPResponse::NamesADocumentTwice(const std::string& aFileNames)
{
    std::set<std::string> named;
    for (const auto& name : platform::core::SplitStrict(aFileNames))
        if (ClassFor(name) && !named.insert(platform::core::LowerCase(name)).second)
            return true;
    return false;
}

} // namespace qel
