#pragma once
// Turns a stored multipart/form-data body into the files it carries.
#include "qelBase_Classes.h"

#include "platform/core/Stream.h"

#include <cstdint>
#include <string>

namespace qel {

class TqelHTTPMultipartFormDataDecoder : public TqelComponent_Base {
public:
    // Size of the blocks in which the body is read and searched; a block is never smaller than
    // two delimiters, so a tiny value still makes progress.
    std::int32_t ReadBlockSize() const { return FReadBlockSize; }
    void SetReadBlockSize(std::int32_t aValue) { FReadBlockSize = aValue; }

    // Writes every part that carries a usable file name to aPath under that name's last
    // component, replacing a file of that name in one step; plain fields are skipped, and so is
    // a part whose closing delimiter never comes. Reads aStream from position 0 block by block.
    // Throws std::runtime_error when a file cannot be written (nothing half-written stays).
    void ExtractFiles(platform::core::Stream& aStream, const std::string& aBoundary, const std::string& aPath);

private:
    std::int32_t FReadBlockSize = 100000;
};

} // namespace qel
