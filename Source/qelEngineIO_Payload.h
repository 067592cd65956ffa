#pragma once
// Engine.IO revision 3 text payloads, as carried by HTTP long-polling: a sequence of records,
// each the decimal length of a packet, a colon and the packet. The length counts the packet's
// characters as UTF-16 units, so it has to be measured on the decoded text, not on its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

enum class TqelEngineIOPayloadStatus : std::uint8_t {
    Boundary, // everything put so far formed whole records
    NeedMore, // in the middle of a record
    Error     // malformed input; nothing more is accepted
};

// Sans-I/O decoder: feed bytes in any split, collect whole packets.
class TqelEngineIOPayloadDecoder {
public:
    // Consumes bytes and appends each finished packet; returns how many bytes were used (fewer
    // than given only on an error). Records of length 0 carry no packet and add nothing.
    std::size_t Put(std::string_view aBytes, TqelEngineIOPayloadStatus& aStatus, std::vector<std::string>& aPackets);
    TqelEngineIOPayloadStatus Status() const { return FStatus; }
    const std::string& Error() const { return FError; }

private:
    bool PutLengthByte(char aByte, std::vector<std::string>& aPackets);
    bool PutPacketByte(char aByte, std::vector<std::string>& aPackets);
    bool Fail(std::string aError);
    void Finish(std::vector<std::string>& aPackets);

    TqelEngineIOPayloadStatus FStatus = TqelEngineIOPayloadStatus::Boundary;
    bool FInPacket = false;
    std::uint64_t FLength = 0;        // announced UTF-16 units
    std::size_t FDigits = 0;
    std::uint64_t FUnits = 0;         // UTF-16 units of the packet so far
    std::uint8_t FPending = 0;        // bytes of a character begun and not yet complete
    std::string FPacket;
    std::string FError;
};

// A whole body; false when it is not a sequence of whole records (packets before the fault are
// still appended).
bool DecodeEngineIOPayload(std::string_view aBody, std::vector<std::string>& aPackets);
// One record per packet.
std::string EncodeEngineIOPayload(const std::vector<std::string>& aPackets);

} // namespace qel
