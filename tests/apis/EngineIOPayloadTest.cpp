// Engine.IO revision 3 polling payloads: records "length:packet" with the length in UTF-16 units.
#include "qelEngineIO_Payload.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qel::test {
namespace {

using Packets = std::vector<std::string>;

struct WholeCase {
    const char* Name;
    std::string Wire;
    Packets Expected;
};

// "é" is 2 bytes and 1 unit, "世" 3 bytes and 1 unit, "🙂" 4 bytes and 2 units.
const std::vector<WholeCase> kWhole = {
    {"OpenAndConnect", "3:0{}2:40", {"0{}", "40"}},
    {"Noop", "1:6", {"6"}},
    {"TwoBytesCountOnce", "2:4é", {"4é"}},
    {"ThreeBytesCountOnce", "4:42世\"", {"42世\""}},
    {"BeyondTheBasicPlaneCountsTwice", "5:42🙂\"", {"42🙂\""}},
    {"MixedText", "11:42[\"é世🙂x\"]", {"42[\"é世🙂x\"]"}},
    {"EmptyRecordCarriesNothing", "0:1:2", {"2"}},
    {"ColonInsidePacket", "4:4:2:1:6", {"4:2:", "6"}},
};

void PrintTo(const WholeCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.Name;
}

class PayloadWhole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(PayloadWhole, DecodesInOneGo)
{
    Packets packets;
    EXPECT_TRUE(DecodeEngineIOPayload(GetParam().Wire, packets));
    EXPECT_EQ(packets, GetParam().Expected);
}

TEST_P(PayloadWhole, DecodesSplitAtEveryByte)
{
    const std::string& wire = GetParam().Wire;
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        TqelEngineIOPayloadDecoder decoder;
        Packets packets;
        auto status = TqelEngineIOPayloadStatus::Error;
        EXPECT_EQ(decoder.Put(std::string_view(wire).substr(0, cut), status, packets), cut);
        EXPECT_EQ(decoder.Put(std::string_view(wire).substr(cut), status, packets), wire.size() - cut);
        EXPECT_EQ(status, TqelEngineIOPayloadStatus::Boundary) << "cut at " << cut;
        EXPECT_EQ(packets, GetParam().Expected) << "cut at " << cut;
    }
}

TEST_P(PayloadWhole, DecodesOneByteAtATime)
{
    TqelEngineIOPayloadDecoder decoder;
    Packets packets;
    auto status = TqelEngineIOPayloadStatus::Error;
    for (const char c : GetParam().Wire)
        ASSERT_EQ(decoder.Put(std::string_view(&c, 1), status, packets), 1u);
    EXPECT_EQ(status, TqelEngineIOPayloadStatus::Boundary);
    EXPECT_EQ(packets, GetParam().Expected);
}

TEST_P(PayloadWhole, EncodingTheNonEmptyPacketsGivesTheSamePackets)
{
    Packets packets;
    ASSERT_TRUE(DecodeEngineIOPayload(EncodeEngineIOPayload(GetParam().Expected), packets));
    EXPECT_EQ(packets, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Records, PayloadWhole, ::testing::ValuesIn(kWhole),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PayloadEncode, LengthsCountUTF16Units)
{
    EXPECT_EQ(EncodeEngineIOPayload({"6"}), "1:6");
    EXPECT_EQ(EncodeEngineIOPayload({"4é", "42🙂"}), "2:4é4:42🙂");
    EXPECT_EQ(EncodeEngineIOPayload({}), "");
}

struct BadCase {
    const char* Name;
    std::string Wire;
    Packets Before; // packets decoded ahead of the fault
    std::size_t Used;
};

const std::vector<BadCase> kBad = {
    {"LetterInLength", "1x:6", {}, 1},
    {"NoLength", ":6", {}, 0},
    {"LengthTooLong", "1234567890:", {}, 9},
    {"PacketLongerThanLength", "1:6" "1:🙂", {"6"}, 5},
    {"StrayContinuationByte", "2:4\x80", {}, 3},
    {"ByteThatStartsNothing", "2:4\xff", {}, 3},
    {"LeadByteWithoutContinuation", "3:4\xc3x", {}, 4},
    {"OverlongForm", "2:4\xe0\x80\x80", {}, 4},
    {"EncodedSurrogate", "2:4\xed\xa0\x80", {}, 4},
    {"AboveU10FFFF", "3:4\xf4\x90\x80\x80", {}, 4},
    {"GarbageAfterGoodRecord", "1:6garbage", {"6"}, 3},
};

void PrintTo(const BadCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.Name;
}

class PayloadBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(PayloadBad, StopsAtTheFaultKeepingEarlierPackets)
{
    TqelEngineIOPayloadDecoder decoder;
    Packets packets;
    auto status = TqelEngineIOPayloadStatus::Boundary;
    EXPECT_EQ(decoder.Put(GetParam().Wire, status, packets), GetParam().Used);
    EXPECT_EQ(status, TqelEngineIOPayloadStatus::Error);
    EXPECT_FALSE(decoder.Error().empty());
    EXPECT_EQ(packets, GetParam().Before);
    // Nothing more is taken after an error.
    EXPECT_EQ(decoder.Put("1:6", status, packets), 0u);
    EXPECT_EQ(packets, GetParam().Before);
}

INSTANTIATE_TEST_SUITE_P(Faults, PayloadBad, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PayloadTruncated, CutRecordIsNotWhole)
{
    for (const std::string wire : {"1:6", "2:4é", "5:42🙂\"", "3:0{}2:40"}) {
        Packets packets;
        EXPECT_FALSE(DecodeEngineIOPayload(wire.substr(0, wire.size() - 1), packets)) << wire;
    }
    TqelEngineIOPayloadDecoder decoder;
    Packets packets;
    auto status = TqelEngineIOPayloadStatus::Boundary;
    decoder.Put("5:42\xf0\x9f", status, packets);
    EXPECT_EQ(status, TqelEngineIOPayloadStatus::NeedMore);
    EXPECT_TRUE(packets.empty());
}

} // namespace
} // namespace qel::test
