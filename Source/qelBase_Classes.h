#pragma once
// The root of the component chain: version and the component's state queries.
#include <atomic>
#include <string>

namespace qel {

class TqelComponent_Base {
public:
    TqelComponent_Base() = default;
    virtual ~TqelComponent_Base() = default;
    TqelComponent_Base(const TqelComponent_Base&) = delete;
    TqelComponent_Base& operator=(const TqelComponent_Base&) = delete;

    std::string Version() const;

    // While the stored configuration is being loaded, some properties only record their value.
    bool IsLoading() const { return FLoading.load(); }
    bool IsDesigning() const { return FDesigning.load(); }
    bool IsDestroying() const { return FDestroying.load(); }
    void BeginLoading() { FLoading = true; }
    // Ends loading and applies what was recorded.
    void EndLoading();
    void SetDesigning(bool aValue) { FDesigning = aValue; }

protected:
    // Called when loading ends.
    virtual void Loaded() {}
    void BeginDestroy() { FDestroying = true; }

private:
    std::atomic<bool> FLoading{false};
    std::atomic<bool> FDesigning{false};
    std::atomic<bool> FDestroying{false};
};

} // namespace qel

#include <exception>
#include <stdexcept>

namespace qel {

// The library's exception; what() is the exact message that error and exception events carry.
class TqelWSException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The message of a caught exception; aUnknown for one that is not a std::exception.
std::string ExceptionText(const std::exception_ptr& E, const std::string& aUnknown = {});

} // namespace qel
