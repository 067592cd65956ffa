#include "qelWebSocket_API.h"

namespace qel {

void TqelWSAPI::DoNotifyRawMessage(const TqelWSConnectionPtr&, const std::string&) {}

} // namespace qel
