/*
 * Negotiates permessage-deflate from a client's offer, then compresses and decompresses messages
 * piece by piece with the settings that resulted. The mode decides which of the client and server
 * settings describe this side and which describe the peer. Both streams are created at their first
 * piece and keep the parameters they got then, so the mode and the negotiation must be settled
 * before any data passes. Decompression failures become a Corrupt status, whereas compression
 * failures are thrown.
 */
#include "qelWebSocket_Extension_PerMessage_Deflate.h"

#include "platform/compress/CompressError.h"
#include "platform/core/TextMatch.h"

namespace qel {

using platform::compress::InflateStatus;
using platform::core::Trim;

namespace {

constexpr std::string_view kClientOffer = "permessage-deflate; client_max_window_bits";
constexpr std::string_view kClientMaxWindowBits = "client_max_window_bits";
constexpr std::string_view kClientNoContextTakeover = "client_no_context_takeover";
constexpr std::string_view kServerMaxWindowBits = "server_max_window_bits";
constexpr std::string_view kServerNoContextTakeover = "server_no_context_takeover";
constexpr std::string_view kNoModeError = "permessage-deflate has no mode";
constexpr int kLevel = 1;
constexpr int kLargestWindowBits = 15;

struct Parameter {
    std::string Name;
    bool HasValue = false;
    std::string Value;
};

// Splits at the first equals sign and trims both halves: " client_max_window_bits = 10" gives the
// name, HasValue true and "10". Without an equals sign HasValue stays false, which separates a
// bare parameter from one with an empty value.
Parameter ParseParameter(const std::string& aPart)
{
    const auto eq = aPart.find('=');
    if (eq == std::string::npos)
        return {Trim(aPart), false, {}};
    return {Trim(aPart.substr(0, eq)), true, Trim(aPart.substr(eq + 1))};
}

} // namespace

TqelWSExtension_PerMessage_Deflate::TqelWSExtension_PerMessage_Deflate()
{
    FHeaderExtension = kPerMessageDeflateName;
}

std::string TqelWSExtension_PerMessage_Deflate::GetName() const
{
    // A client's name doubles as its offer, whose bare client_max_window_bits tells the server
    // that it may limit the client's window.
    return std::string(Mode() == appClient ? kClientOffer : kPerMessageDeflateName);
}

bool TqelWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& aExtension)
{
    if (!platform::core::ContainsText(aExtension, kPerMessageDeflateName))
        return false;
    // Starting again from the bare name keeps parameters of an earlier call out of the response.
    FHeaderExtension = kPerMessageDeflateName;
    const auto echo = [this](std::string_view aName, std::int32_t aValue) {
        FHeaderExtension += ";" + std::string(aName) + "=" + std::to_string(aValue);
    };
    // The offer "permessage-deflate; client_max_window_bits=10; server_no_context_takeover" sets
    // both fields and builds
    // "permessage-deflate;client_max_window_bits=10;server_no_context_takeover". The extension's
    // own name passes through the loop too and matches no branch, as do unknown parameters.
    for (const auto& part : platform::core::SplitStrict(aExtension, ';')) {
        const Parameter p = ParseParameter(part);
        if (p.Name == kClientMaxWindowBits) {
            // A bare parameter leaves the configured size in place, and that size is echoed. A
            // value outside 8 to 15, or one that is no number, throws out of the negotiation.
            if (p.HasValue)
                SetClientMaxWindowBits(ParseWindowBits(p.Value));
            echo(kClientMaxWindowBits, FClientMaxWindowBits);
            FPeerWindowAgreed = true;
        } else if (p.Name == kClientNoContextTakeover) {
            FClientNoContextTakeOver = true;
            FHeaderExtension += ";" + std::string(kClientNoContextTakeover);
            FPeerNoContextAgreed = true;
        } else if (p.Name == kServerMaxWindowBits) {
            if (p.HasValue)
                SetServerMaxWindowBits(ParseWindowBits(p.Value));
            echo(kServerMaxWindowBits, FServerMaxWindowBits);
        } else if (p.Name == kServerNoContextTakeover) {
            FServerNoContextTakeOver = true;
            FHeaderExtension += ";" + std::string(kServerNoContextTakeover);
        }
    }
    return true;
}

void TqelWSExtension_PerMessage_Deflate::DecodeHeader(std::uint8_t aByte)
{
    if (Active())
        FMessageCompressed = (aByte & kRSV1) != 0;
}

void TqelWSExtension_PerMessage_Deflate::EncodeHeader(std::uint8_t& aByte)
{
    if (Active())
        aByte |= kRSV1;
}

platform::compress::DeflateSettings TqelWSExtension_PerMessage_Deflate::OwnSettings() const
{
    // A side compresses with the window named after itself: the client's in client mode, otherwise
    // the server's.
    return {kLevel, Mode() == appClient ? FClientMaxWindowBits : FServerMaxWindowBits, FMemLevel};
}

bool TqelWSExtension_PerMessage_Deflate::OwnContextTakeover() const
{
    return !(Mode() == appClient ? FClientNoContextTakeOver : FServerNoContextTakeOver);
}

int TqelWSExtension_PerMessage_Deflate::PeerWindowBits() const
{
    // A window smaller than the compressor's cannot resolve its longest back references. If 10 is
    // configured but the offer never mentioned client_max_window_bits, the client may still use
    // 15, so 15 is returned.
    if (!FPeerWindowAgreed)
        return kLargestWindowBits;
    return Mode() == appClient ? FServerMaxWindowBits : FClientMaxWindowBits;
}

bool TqelWSExtension_PerMessage_Deflate::PeerContextTakeover() const
{
    // Without agreement the history must survive from message to message, since the next one may
    // refer back into it.
    if (!FPeerNoContextAgreed)
        return true;
    return !(Mode() == appClient ? FServerNoContextTakeOver : FClientNoContextTakeOver);
}

InflateStatus TqelWSExtension_PerMessage_Deflate::DeflateFrame(std::span<const std::uint8_t> aPiece,
                                                               bool aEndOfMessage, std::vector<std::uint8_t>& aOut,
                                                               std::size_t aLimit)
{
    // With no mode it is undecided which settings belong to the peer, so no inflater is created.
    if (Mode() == appNone)
        return InflateStatus::Corrupt;
    try {
        // The inflater lives as long as this object; dropping it between messages would lose the
        // history that context takeover depends on.
        if (!FDefStream)
            FDefStream = std::make_unique<platform::compress::MessageInflater>(PeerWindowBits(), PeerContextTakeover());
        return FDefStream->Decompress(aPiece, aEndOfMessage, aOut, aLimit).Status;
    } catch (const platform::compress::CompressError&) {
        return InflateStatus::Corrupt;
    }
}

void TqelWSExtension_PerMessage_Deflate::InflateFrame(std::span<const std::uint8_t> aPiece, bool aEndOfMessage,
                                                      std::vector<std::uint8_t>& aOut)
{
    if (Mode() == appNone)
        throw platform::compress::CompressError(std::string(kNoModeError));
    if (!FInfStream)
        FInfStream = std::make_unique<platform::compress::MessageDeflater>(OwnSettings(), OwnContextTakeover());
    // aEndOfMessage must be true on the last piece only, since it is what tells the compressor
    // that the message is complete.
    FInfStream->Compress(aPiece, aEndOfMessage, aOut);
}

void TqelWSExtension_PerMessage_Deflate::ReleaseIdle(std::chrono::steady_clock::time_point aUnusedSince)
{
    ReleaseIfUnused(FInfStream, aUnusedSince);
    ReleaseIfUnused(FDefStream, aUnusedSince);
}

void TqelWSExtension_PerMessage_Deflate::Assign(const TqelWSExtension_PerMessage_Deflate& aSource)
{
    SetMode(aSource.Mode());
    TqelWSExtension_Base::Assign(aSource);
    // The agreed flags and the streams are not copied, because they belong to the connection that
    // negotiated them.
    FServerMaxWindowBits = aSource.FServerMaxWindowBits;
    FServerNoContextTakeOver = aSource.FServerNoContextTakeOver;
    FClientMaxWindowBits = aSource.FClientMaxWindowBits;
    FClientNoContextTakeOver = aSource.FClientNoContextTakeOver;
}

} // namespace qel
