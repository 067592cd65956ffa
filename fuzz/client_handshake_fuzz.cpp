// libFuzzer target for the client's reader of the server's handshake answer. The first byte
// picks the piece size. Besides not crashing it checks that:
// - pieces never change the outcome (state, error, protocol, bytes taken) of one whole Put;
// - a Put takes no more than it is given, and nothing once the answer is decided;
// - an accepted answer's head ends with the empty line just before what was taken.
#include "qelWebSocket_Client_HandShake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

using qel::TqelWSClientHandshakeReader;

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct Outcome {
    TqelWSClientHandshakeReader::TState State;
    std::string Error, Protocol;
    std::size_t Taken;
};

Outcome Read(std::span<const std::uint8_t> aBytes, std::size_t aPiece)
{
    TqelWSClientHandshakeReader reader(kKey);
    std::size_t taken = 0;
    for (std::size_t at = 0; at < aBytes.size(); at += aPiece) {
        const auto piece = aBytes.subspan(at, std::min(aPiece, aBytes.size() - at));
        const bool decided = reader.State() != TqelWSClientHandshakeReader::hsReading;
        const std::size_t used = reader.Put(piece);
        Check(used <= piece.size());
        Check(!decided || used == 0);
        taken += used;
    }
    return {reader.State(), reader.Error(), reader.Protocol(), taken};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize < 1)
        return 0;
    const std::size_t piece = 1 + aData[0] % 32;
    const std::span<const std::uint8_t> bytes(aData + 1, aSize - 1);
    const Outcome whole = Read(bytes, bytes.size() + 1);
    const Outcome pieces = Read(bytes, piece);
    Check(whole.State == pieces.State && whole.Error == pieces.Error && whole.Protocol == pieces.Protocol);
    Check(whole.Taken == pieces.Taken);
    if (whole.State == TqelWSClientHandshakeReader::hsAccepted) {
        const std::string seen(reinterpret_cast<const char*>(bytes.data()), whole.Taken);
        Check(seen.size() >= 4 && seen.compare(seen.size() - 4, 4, "\r\n\r\n") == 0);
    }
    return 0;
}
