#include "qelEngineIO_Payload.h"

#include "qelWebSocket_Frame.h"

namespace qel {

namespace {

// Longer length fields are refused rather than risk an overflow; no poll body comes near it.
constexpr std::size_t kMaxLengthDigits = 9;

// UTF-16 units and continuation bytes announced by a UTF-8 lead byte (RFC 3629 section 4);
// units 0 marks a byte that cannot start a character.
struct LeadByte {
    std::uint8_t Units;
    std::uint8_t Continuations;
};

LeadByte ClassifyLead(std::uint8_t aByte)
{
    if (aByte < 0x80)
        return {1, 0};
    if (aByte >= 0xC2 && aByte <= 0xDF)
        return {1, 1};
    if (aByte >= 0xE0 && aByte <= 0xEF)
        return {1, 2};
    if (aByte >= 0xF0 && aByte <= 0xF4)
        return {2, 3}; // beyond the BMP: a surrogate pair
    return {0, 0};
}

} // namespace

std::size_t TqelEngineIOPayloadDecoder::Put(std::string_view aBytes, TqelEngineIOPayloadStatus& aStatus,
                                            std::vector<std::string>& aPackets)
{
    std::size_t used = 0;
    while (used < aBytes.size() && FStatus != TqelEngineIOPayloadStatus::Error) {
        const char byte = aBytes[used];
        if (!(FInPacket ? PutPacketByte(byte, aPackets) : PutLengthByte(byte, aPackets)))
            break;
        ++used;
    }
    aStatus = FStatus;
    return used;
}

bool TqelEngineIOPayloadDecoder::PutLengthByte(char aByte, std::vector<std::string>& aPackets)
{
    if (aByte == ':') {
        if (FDigits == 0)
            return Fail("record without a length");
        FInPacket = true;
        if (FLength == 0)
            Finish(aPackets);
        return true;
    }
    if (aByte < '0' || aByte > '9')
        return Fail("length holds a character other than a digit");
    if (++FDigits > kMaxLengthDigits)
        return Fail("length too long");
    FLength = FLength * 10 + static_cast<std::uint64_t>(aByte - '0');
    FStatus = TqelEngineIOPayloadStatus::NeedMore;
    return true;
}

bool TqelEngineIOPayloadDecoder::PutPacketByte(char aByte, std::vector<std::string>& aPackets)
{
    const auto byte = static_cast<std::uint8_t>(aByte);
    if (FContinuations > 0) {
        if ((byte & 0xC0) != 0x80)
            return Fail("malformed UTF-8 in a packet");
        --FContinuations;
    } else {
        const LeadByte lead = ClassifyLead(byte);
        if (lead.Units == 0)
            return Fail("malformed UTF-8 in a packet");
        if (FUnits + lead.Units > FLength)
            return Fail("packet longer than its length");
        FUnits += lead.Units;
        FContinuations = lead.Continuations;
    }
    FPacket.push_back(aByte);
    if (FUnits == FLength && FContinuations == 0)
        Finish(aPackets);
    return true;
}

bool TqelEngineIOPayloadDecoder::Fail(std::string aError)
{
    FStatus = TqelEngineIOPayloadStatus::Error;
    FError = std::move(aError);
    return false;
}

void TqelEngineIOPayloadDecoder::Finish(std::vector<std::string>& aPackets)
{
    if (!FPacket.empty())
        aPackets.push_back(std::move(FPacket));
    FPacket.clear();
    FInPacket = false;
    FLength = FUnits = 0;
    FDigits = 0;
    FStatus = TqelEngineIOPayloadStatus::Boundary;
}

bool DecodeEngineIOPayload(std::string_view aBody, std::vector<std::string>& aPackets)
{
    TqelEngineIOPayloadDecoder decoder;
    auto status = TqelEngineIOPayloadStatus::Boundary;
    decoder.Put(aBody, status, aPackets);
    return status == TqelEngineIOPayloadStatus::Boundary;
}

std::string EncodeEngineIOPayload(const std::vector<std::string>& aPackets)
{
    std::string payload;
    for (const auto& packet : aPackets)
        payload += std::to_string(UTF16Length(packet)) + ":" + packet;
    return payload;
}

} // namespace qel
