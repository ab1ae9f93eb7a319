#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Key files: PKCS#12 (any file name) and PEM files holding an encrypted PKCS#8 private key with
// its certificate.
namespace eusign {

// Which file a key came from: the same device, inode, size and modification time mean the same,
// unchanged file.
struct FileIdentity {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t Size = 0;
    std::int64_t ModifiedSeconds = 0;
    std::int64_t ModifiedNanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class SignedDataWriter;

struct KeyMaterial {
    EvpPkeyPtr Key;
    X509Ptr Certificate; // the certificate of Key
    X509StackPtr Chain; // the other certificates of the file, possibly none
    // What SignCms writes this key's signatures with, made at its first signature; none for a key
    // whose signatures OpenSSL's CMS makes.
    std::shared_ptr<const SignedDataWriter> Writer;
    bool WriterTried = false;
};

enum class KeyFileResult {
    Read,
    CannotOpen, // missing, unreadable, or not a regular file (a directory, say)
    Undecodable, // not a key file we know, or the password does not fit
    NoCertificate, // the key decodes, but no certificate of the file belongs to it
};

// Larger files are no key files: a limit, so that a wrong path cannot make us read a disk image.
inline constexpr std::int64_t MaxKeyFileSize = 1 << 20;

// The identity of the file at Path without opening it; false when it cannot be a key file.
bool StatKeyFile(const std::string& Path, FileIdentity& Identity);

// Reads the whole file, and its identity as of the read.
KeyFileResult ReadKeyFileBytes(
    const std::string& Path, std::vector<std::uint8_t>& Bytes, FileIdentity& Identity);

// Password is UTF-8, as OpenSSL expects it for PKCS#12 and PKCS#8.
KeyFileResult DecodeKeyFile(
    const std::vector<std::uint8_t>& Bytes, const std::string& Password, KeyMaterial& Key);

} // namespace eusign
