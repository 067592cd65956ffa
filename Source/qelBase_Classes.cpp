/*
 * Holds the component root's out-of-line methods and the helper that turns a caught exception into
 * its message.
 */
#include "qelBase_Classes.h"

#include "qelWebSocket_Server_Options.h"

namespace qel {

std::string TqelComponent_Base::Version() const
{
    return std::string(LibraryVersion);
}

void TqelComponent_Base::EndLoading()
{
    // Cleared first, so an override of Loaded() already sees IsLoading() return false.
    FLoading = false;
    Loaded();
}

std::string ExceptionText(const std::exception_ptr& E, const std::string& aUnknown)
{
    try {
        // A null E throws nothing and ends at aUnknown.
        if (E)
            std::rethrow_exception(E);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return aUnknown;
}

} // namespace qel
