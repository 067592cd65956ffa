#pragma once
// What every WebSocket extension has: its settings, whether this connection negotiated it, and
// its part in the opening handshake and in the first header byte of data frames.
#include "qelWebSocket_Types.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel {

inline constexpr std::string_view kExtensionsHeaderPrefix = "Sec-WebSocket-Extensions: ";
// Filled with the refused value.
inline constexpr std::string_view kErrInvalidWindowBits = "Invalid Value for WindowBits %d";
inline constexpr std::uint8_t kRSV1 = 0x40;

// 8 to 15 passes; anything else throws std::runtime_error with kErrInvalidWindowBits.
std::int32_t CheckWindowBits(std::int32_t aValue);
// The text of a window-bits parameter as a number; throws as above when it is none.
std::int32_t ParseWindowBits(const std::string& aText);

// Frees the zlib state of one direction of a deflate extension when it was last used before
// aUnusedSince; its history stays for the next message.
template <class Side>
void ReleaseIfUnused(const std::unique_ptr<Side>& aSide, std::chrono::steady_clock::time_point aUnusedSince)
{
    if (aSide && aSide->LastUse() < aUnusedSince)
        aSide->Release();
}

class TqelWSExtension_Base {
public:
    TqelWSExtension_Base() = default;
    TqelWSExtension_Base(const TqelWSExtension_Base&) = delete;
    TqelWSExtension_Base& operator=(const TqelWSExtension_Base&) = delete;
    virtual ~TqelWSExtension_Base() = default;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool aValue) { FEnabled = aValue; }
    TwsApplicationMode Mode() const { return FMode; }
    void SetMode(TwsApplicationMode aValue) { FMode = aValue; }
    // Negotiated on this connection; read by any writing thread.
    bool Active() const { return FActive.load(); }
    void SetActive(bool aValue) { FActive = aValue; }

    // The response line: "Sec-WebSocket-Extensions: " and what negotiation settled.
    virtual std::string GetHeaderExtension() const;
    // Takes one entry of the client's offer; true when it names this extension.
    virtual bool DecodeExtension(const std::string& aExtension) { return false; }
    // The first header byte of a received data message.
    virtual void DecodeHeader(std::uint8_t aByte) {}
    // Marks an outgoing data frame's first header byte.
    virtual void EncodeHeader(std::uint8_t& aByte) {}
    virtual std::string GetName() const { return {}; }

    void Assign(const TqelWSExtension_Base& aSource) { FEnabled = aSource.FEnabled; }

protected:
    std::atomic<bool> FActive{false};
    bool FEnabled = false;
    TwsApplicationMode FMode = appNone;
    std::string FHeaderExtension;
};

} // namespace qel
