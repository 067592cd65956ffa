#include "qelBase_Classes.h"

#include "qelWebSocket_Server_Options.h"

namespace qel {

std::string TqelComponent_Base::Version() const
{
    return std::string(LibraryVersion);
}

void TqelComponent_Base::EndLoading()
{
    FLoading = false;
    Loaded();
}

} // namespace qel
