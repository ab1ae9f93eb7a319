#pragma once

#include <openssl/bio.h>

namespace eusign {

// One block of a PEM text ("-----BEGIN name-----", headers, Base64 data). Its memory comes from
// OpenSSL's secure allocator and is wiped when it is freed: a block may hold a private key in the
// clear.
struct PemBlock {
    char* Name = nullptr;
    char* Header = nullptr;
    unsigned char* Data = nullptr;
    long Length = 0;

    PemBlock() = default;
    PemBlock(const PemBlock&) = delete;
    PemBlock& operator=(const PemBlock&) = delete;
    ~PemBlock();
};

// Reads the next block of Input. False at the end of the input, which leaves no error behind, and
// on a broken block, whose errors stay in OpenSSL's queue.
bool ReadPemBlock(BIO* Input, PemBlock& Block);

} // namespace eusign
