#include "platform/crypto/Digest.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace qel::platform::crypto {

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, std::span<const std::uint8_t> data)
{
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        throw std::runtime_error("digest failed");
    return out;
}
} // namespace

std::array<std::uint8_t, 20> Sha1(std::span<const std::uint8_t> data)
{
    return Digest<20>(EVP_sha1(), data);
}

std::array<std::uint8_t, 16> Md5(std::span<const std::uint8_t> data)
{
    return Digest<16>(EVP_md5(), data);
}

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data)
{
    return Digest<32>(EVP_sha256(), data);
}

std::string Base64Encode(std::span<const std::uint8_t> data)
{
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        throw std::invalid_argument("Base64 text length is not a multiple of 4");
    std::vector<std::uint8_t> out(3 * (text.size() / 4));
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        throw std::invalid_argument("malformed Base64 text");
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

} // namespace qel::platform::crypto
