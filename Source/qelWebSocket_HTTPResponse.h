#pragma once
// The registry of the library's own documents: each document class names the request it answers
// and gives the document's text.
#include <memory>
#include <string>
#include <vector>

namespace qel {

class TqelWSHTTPResponse_Base {
public:
    virtual ~TqelWSHTTPResponse_Base() = default;
    // The request name the class answers (a class operation); the base answers none.
    static std::string GetFileName() { return {}; }
    // The document's text; empty when it is not there.
    virtual std::string GetResponse() const { return {}; }
};

// A document class as the registry holds it: its class operation and how to make an instance.
struct TqelWSHTTPResponseClass {
    std::string (*GetFileName)() = nullptr;
    std::unique_ptr<TqelWSHTTPResponse_Base> (*Create)() = nullptr;
};

template <class T>
TqelWSHTTPResponseClass HTTPResponseClassOf()
{
    return {&T::GetFileName, []() -> std::unique_ptr<TqelWSHTTPResponse_Base> { return std::make_unique<T>(); }};
}

// Process-wide; holds the library's documents from its first use on.
class TqelWSHTTPResponse {
public:
    // Appends a document class; the first class registered for a name answers it.
    static void RegisterFileName(const TqelWSHTTPResponseClass& aClass);
    // aFileName: request names, comma-separated. The text of each registered one in that order,
    // each followed by CR LF; a name without a class, or whose text is empty, adds nothing.
    static std::string GetResponseMessage(const std::string& aFileName);
    // Whether the comma-separated names ask for a registered document more than once (names
    // compared without case). Answering such a list would let a short request fetch the same
    // documents over and over.
    static bool NamesADocumentTwice(const std::string& aFileNames);
};

} // namespace qel
