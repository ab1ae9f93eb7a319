#pragma once

#include "platform/LibraryRecords.h"

#include <array>
#include <cstdint>

// What a signing run hands to the signature library and takes back from it. The buffers are
// allocated once, with the signing commands, and every run (and the manual panel's signing) reuses
// them under the key session's lock.
struct SigningBuffers {
    static constexpr int DataBufferSize = 20481; // at most 20480 bytes, then a zero byte
    static constexpr int MaxDataBytes = DataBufferSize - 1;

    std::array<char, DataBufferSize> CryptDataBuffer = {};
    const std::uint8_t* DataForCryptingPointer = nullptr;
    std::int32_t DataForCryptingBytes = 0;
    char* SignatureTextCell = nullptr; // results belong to the library
    std::uint8_t* ResultBytesCell = nullptr;
    std::uint32_t ResultBytesLength = 0;
    std::array<char, DataBufferSize> VerifyTextBuffer = {};
    std::array<char, DataBufferSize> ScratchDataBuffer = {};
    ::SignerInfo SignerInfo;
};
