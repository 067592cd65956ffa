// libFuzzer target for the messages a load-balancer server sends over the link. The first byte
// picks the form (text or binary). Besides not crashing it checks that:
// - a text message that reads writes again into a message that reads back the same;
// - a binary message that reads writes again into one that reads back the same, and its data
//   is the tail of the input;
// - a refused message always says why.
#include "qelWebSocket_LoadBalancer_Message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

using qel::TqelWSLoadBalancerBinary;
using qel::TqelWSLoadBalancerMessage;

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

template <typename Message>
bool SameHeader(const Message& a, const Message& b)
{
    return a.Guid == b.Guid && a.Channel == b.Channel && a.Protocol == b.Protocol && a.Include == b.Include &&
           a.Exclude == b.Exclude;
}

void FuzzText(std::span<const std::uint8_t> aInput)
{
    const std::string wire(reinterpret_cast<const char*>(aInput.data()), aInput.size());
    TqelWSLoadBalancerMessage message;
    std::string error;
    if (!TqelWSLoadBalancerMessage::Read(wire, message, error)) {
        Check(!error.empty());
        return;
    }
    TqelWSLoadBalancerMessage back;
    Check(TqelWSLoadBalancerMessage::Read(message.Write(), back, error));
    Check(SameHeader(message, back) && message.Text == back.Text);
}

void FuzzBinary(std::span<const std::uint8_t> aInput)
{
    TqelWSLoadBalancerBinary message;
    std::string error;
    if (!TqelWSLoadBalancerBinary::Read(aInput, message, error)) {
        Check(!error.empty());
        return;
    }
    Check(message.Data.size() <= aInput.size());
    Check(std::equal(message.Data.begin(), message.Data.end(), aInput.end() - static_cast<std::ptrdiff_t>(message.Data.size())));
    TqelWSLoadBalancerBinary back;
    Check(TqelWSLoadBalancerBinary::Read(message.Write(), back, error));
    Check(SameHeader(message, back) && message.Data == back.Data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize == 0)
        return 0;
    const std::span<const std::uint8_t> input(aData + 1, aSize - 1);
    if (aData[0] & 1)
        FuzzBinary(input);
    else
        FuzzText(input);
    return 0;
}
