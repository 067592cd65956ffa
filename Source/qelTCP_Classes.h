#pragma once
#include "qelSocket_Classes.h"

namespace qel {

// TCP components (servers and clients) share this base.
class TqelTCPComponent_Base : public TqelSocketComponent_Base {};

} // namespace qel
