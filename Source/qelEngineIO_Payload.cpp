/*
 * Cuts Engine.IO long-polling bodies into packets and builds such bodies. Put runs a state machine
 * one byte at a time: FInPacket chooses between collecting the decimal length and collecting the
 * packet, and Finish hands the packet over and resets for the next record. The state stays in the
 * decoder between calls, so input may be split even inside a character. After Fail the decoder
 * remains in Error and later calls use no bytes.
 */
#include "qelEngineIO_Payload.h"

#include "platform/core/Utf8.h"

namespace qel {

namespace {

// Longer length fields are refused rather than risk an overflow; no poll body comes near it.
constexpr std::size_t kMaxLengthDigits = 9;

} // namespace

std::size_t TqelEngineIOPayloadDecoder::Put(std::string_view aBytes, TqelEngineIOPayloadStatus& aStatus,
                                            std::vector<std::string>& aPackets)
{
    std::size_t used = 0;
    while (used < aBytes.size() && FStatus != TqelEngineIOPayloadStatus::Error) {
        const char byte = aBytes[used];
        if (!(FInPacket ? PutPacketByte(byte, aPackets) : PutLengthByte(byte, aPackets)))
            break;
        // Skipped for the byte that failed, so the returned count is also that byte's position.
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
        // No packet byte follows a zero length, so the record has to end at the colon.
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
    if (FPending == 0) {
        // A lead byte: the units it will add are known now, so an overlong packet stops here.
        const auto length = platform::core::Utf8LeadOf(static_cast<std::uint8_t>(aByte)).Length;
        if (length == 0)
            return Fail("malformed UTF-8 in a packet");
        // After "1:" a lead byte F0 gives 0 + 2 > 1 and fails at once. This check also keeps
        // FUnits from jumping past FLength, which the equality test at the end relies on.
        if (FUnits + (length == 4 ? 2 : 1) > FLength)
            return Fail("packet longer than its length");
    }
    FPacket.push_back(aByte);
    // FPending does not count the byte just added, hence the + 1: the view is exactly the
    // character under construction.
    const std::string_view character(FPacket.data() + FPacket.size() - FPending - 1, FPending + 1);
    const auto step = platform::core::NextUtf8(character, 0);
    if (!step.Valid && !step.CutShort) {
        FPacket.pop_back();
        return Fail("malformed UTF-8 in a packet");
    }
    if (!step.Valid) {
        ++FPending;
        return true;
    }
    FPending = 0;
    FUnits += step.CodePoint >= 0x10000 ? 2 : 1;
    if (FUnits == FLength)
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
    // A body cut off inside a record ends in NeedMore and is refused; an empty body is accepted.
    return status == TqelEngineIOPayloadStatus::Boundary;
}

std::string EncodeEngineIOPayload(const std::vector<std::string>& aPackets)
{
    std::string payload;
    // "é" is two bytes but one unit, so it goes out as "1:é". An empty packet becomes "0:", which
    // the decoder drops.
    for (const auto& packet : aPackets)
        payload += std::to_string(platform::core::Utf16Length(packet)) + ":" + packet;
    return payload;
}

} // namespace qel
