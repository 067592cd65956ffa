// What a frame header announces is not allocated up front: a huge length is refused from the
// header alone, and an allowed one grows the buffer only as bytes arrive.
#include "qelWebSocket_Frame.h"
#include "qelWebSocket_Extensions.h"
#include "qelWebSocket_Server_Options.h"
#include "FrameTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Off except while LargestAllocation runs its function, so what gtest and the test setup allocate
// is not counted.
std::atomic<bool> gTracking{false};
std::atomic<std::size_t> gLargest{0};

// Called from operator new, so it must not allocate anything itself: that would call it again
// without end.
void Note(std::size_t size)
{
    if (!gTracking.load(std::memory_order_relaxed))
        return;
    std::size_t seen = gLargest.load();
    // When the exchange fails, seen is reloaded with the current value. The loop ends once this
    // size is stored or a larger one is found: with 100 stored meanwhile, a size of 80 gives up.
    while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
    }
}

// The largest single allocation made while fn runs.
template <class Fn>
std::size_t LargestAllocation(Fn fn)
{
    // Reset before tracking starts, so a larger allocation from an earlier call can't show up in
    // this result.
    gLargest = 0;
    gTracking = true;
    fn();
    gTracking = false;
    return gLargest.load();
}
} // namespace

// g++ takes the free() below for a mismatch with the new above; both are ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global operator for the whole test program. The standard array form calls this one,
// so arrays are measured too.
void* operator new(std::size_t size)
{
    Note(size);
    // malloc(0) may return null, which would look like a lack of memory here; asking for one byte
    // avoids that.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The memory comes from malloc, so both forms of delete have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace qel;
using namespace qel::test;

TEST(FrameLimit, HugeAnnouncedLengthIsRefusedWith1009WithoutAllocating)
{
    struct Case {
        const char* name;
        Bytes header;
    } cases[] = {
        {"2^63 - 1 bytes", FromHex("82 ff 7f ff ff ff ff ff ff ff 37 fa 21 3d")},
        {"1 GiB", FromHex("82 ff 00 00 00 00 40 00 00 00 37 fa 21 3d")},
        {"64 MiB + 1", FromHex("81 ff 00 00 00 00 04 00 00 01 37 fa 21 3d")},
    };
    for (const auto& t : cases) {
        TqelWSFrameReader reader;
        TqelWSReadResult r;
        std::size_t used = 0;
        // Built before the measurement, so the test's own buffer is not counted.
        const Bytes wire = Join({t.header, Bytes(64, 0)});
        const auto largest = LargestAllocation([&] { used = reader.Put(wire, r); });
        EXPECT_EQ(r.Event, rdError) << t.name;
        EXPECT_EQ(r.ReplyCode, 1009) << t.name;
        EXPECT_EQ(r.Error, "Message too big") << t.name;
        // Two header bytes and eight length bytes make 10; the masking key would be bytes 11 to
        // 14.
        EXPECT_EQ(used, 10u) << t.name << ": refused once the length is known, before the masking key";
        EXPECT_LT(largest, 4096u) << t.name;
    }
}

TEST(FrameLimit, AllowedLengthIsNotReservedBeforeThePayloadArrives)
{
    TqelWSFrameReader reader; // 64 MiB allowed
    TqelWSReadResult r;
    // 0x03c00000 is 62914560, or 60 MiB, just under the default limit, so the header is accepted.
    const Bytes wire = Join({FromHex("82 ff 00 00 00 00 03 c0 00 00 37 fa 21 3d"), Bytes(1000, 7)}); // 60 MiB
    const auto largest = LargestAllocation([&] { reader.Put(wire, r); });
    EXPECT_EQ(r.Event, rdNone);
    // PayLoadLength counts the bytes still to come, so the 1000 that arrived are already taken
    // off.
    EXPECT_EQ(reader.PayLoadLength(), 60u * 1024 * 1024 - 1000);
    EXPECT_LT(largest, 64u * 1024) << "a peer announcing much and sending little costs little";
}

TEST(FrameLimit, DefaultIs64MiBInTheReaderAndTheServerOptions)
{
    // The two defaults are kept in separate types and have to agree: 64 * 1024 * 1024 is 67108864.
    EXPECT_EQ(TqelWSReaderSettings{}.MaxMessageSize, 64 * 1024 * 1024);
    EXPECT_EQ(TqelWSOptionsServer{}.MaxMessageSize, 67108864);
}

namespace {

// A text message of aPlainMiB MiB of zeros, compressed by permessage-deflate and that again by
// deflate-frame, as one masked frame: 256 MiB come to about 3.5 KiB.
Bytes NestedDeflateBomb(std::size_t aPlainMiB)
{
    // Two objects, so each applies one layer and the order of the layers is set here rather than
    // by the codec.
    TqelWSExtensions perMessage, perFrame;
    perMessage.SetMode(appClient);
    perMessage.PerMessage_Deflate().SetActive(true);
    perFrame.SetMode(appClient);
    perFrame.DeflateFrame().SetActive(true);
    const Bytes zeros(1024 * 1024, 0);
    Bytes inner, outer;
    // WriteStream appends to inner, and only the last piece ends the message. The plain text never
    // exists in memory as a whole, just one block of 1 MiB used again and again.
    for (std::size_t i = 0; i < aPlainMiB; ++i)
        perMessage.WriteStream(zeros, i + 1 == aPlainMiB, inner);
    perFrame.WriteStream(inner, true, outer);
    return ClientFrame(0xC1, outer);
}

} // namespace

TEST(FrameLimit, DeflateBombIsRefusedWith1009WithoutAllocatingItsPlainSize)
{
    const Bytes bomb = NestedDeflateBomb(256);
    // The frame has to be far smaller than the 1 MiB limit set below. Its header then gives no
    // reason to refuse it, and the limit can take effect only while inflating.
    ASSERT_LT(bomb.size(), 4096u);
    RecordProperty("BombBytes", static_cast<int>(bomb.size()));
    TqelWSExtensions extensions;
    extensions.SetMode(appServer);
    extensions.PerMessage_Deflate().SetEnabled(true);
    extensions.DeflateFrame().SetEnabled(true);
    extensions.DecodeExtensions("x-webkit-deflate-frame, permessage-deflate");
    TqelWSReaderSettings settings;
    settings.ExtensionNegotiated = true;
    // The reader gets a pointer to the extensions, which must live as long as it does.
    settings.Decoder = &extensions;
    settings.MaxMessageSize = 1024 * 1024;
    TqelWSFrameReader reader(settings);
    TqelWSReadResult r;
    const auto largest = LargestAllocation([&] { reader.Put(bomb, r); });
    EXPECT_EQ(r.Event, rdError);
    EXPECT_EQ(r.ReplyCode, 1009);
    EXPECT_EQ(r.Error, "Message too big");
    // The bound covers each single allocation, so the data between the two layers must keep to it
    // as well.
    EXPECT_LE(largest, 1024u * 1024) << "256 MiB of plain bytes behind " << bomb.size() << " bytes";
}
