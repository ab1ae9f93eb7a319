/*
 * Turns a key file into key material in two separate steps: the file is read into memory along
 * with its identity, and the bytes are then decoded with the password. The choice between PEM and
 * PKCS#12 rests on the first bytes, not on the file's name. Both decoders end in TakeCertificate,
 * which hands a key over only together with a certificate that belongs to it. The identity is
 * built the same way by a plain stat and by a read, so the two can be compared to see whether the
 * file has changed since.
 */
#include "platform/eusign/KeyFile.h"

#include "platform/FileDescriptor.h"

#include "platform/eusign/PemBlock.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eusign {

namespace {

FileIdentity IdentityOf(const struct stat& Status)
{
    FileIdentity identity;
    identity.Device = Status.st_dev;
    identity.Inode = Status.st_ino;
    identity.Size = Status.st_size;
    identity.ModifiedSeconds = Status.st_mtim.tv_sec;
    // The nanoseconds tell apart two writes of equal length that fall within the same second.
    identity.ModifiedNanoseconds = Status.st_mtim.tv_nsec;
    return identity;
}

bool LooksLikePem(const std::vector<std::uint8_t>& Bytes)
{
    std::size_t i = 0;
    if (Bytes.size() >= 3 && Bytes[0] == 0xEF && Bytes[1] == 0xBB && Bytes[2] == 0xBF)
        i = 3; // a byte order mark left by an editor
    while (i < Bytes.size() && (Bytes[i] == ' ' || Bytes[i] == '\t' || Bytes[i] == '\r' || Bytes[i] == '\n'))
        ++i;
    // The index stops at Bytes.size() at the latest, so the subtraction below cannot wrap. sizeof
    // counts the closing NUL too: 12 - 1 = 11 bytes are compared.
    static constexpr char Begin[] = "-----BEGIN ";
    return Bytes.size() - i >= sizeof Begin - 1
        && std::memcmp(Bytes.data() + i, Begin, sizeof Begin - 1) == 0;
}

// Picks the certificate that belongs to the key out of Certificates; the rest become the chain.
KeyFileResult TakeCertificate(EvpPkeyPtr Key, X509StackPtr Certificates, KeyMaterial& Material)
{
    X509Ptr own;
    X509StackPtr chain(sk_X509_new_null());
    if (!chain)
        return KeyFileResult::Undecodable;
    // The key checks of foreign certificates leave errors behind that say nothing about the file.
    ERR_set_mark();
    // Each certificate is shifted off the stack into its own X509Ptr first. A stack stores bare
    // pointers, so release() may follow only a push that succeeded; otherwise the certificate
    // would leak or be freed twice.
    while (Certificates && sk_X509_num(Certificates.get()) > 0) {
        X509Ptr certificate(sk_X509_shift(Certificates.get()));
        // The first match wins. A second certificate for the same key goes to the chain, which is
        // why the order of the stack matters to the callers.
        if (!own && X509_check_private_key(certificate.get(), Key.get()) == 1)
            own = std::move(certificate);
        else if (sk_X509_push(chain.get(), certificate.get()) > 0)
            certificate.release();
    }
    ERR_pop_to_mark();
    if (!own)
        return KeyFileResult::NoCertificate;
    // Material is written only from here on, so a failed decoding leaves the caller's key material
    // as it was.
    Material.Key = std::move(Key);
    Material.Certificate = std::move(own);
    Material.Chain = std::move(chain);
    return KeyFileResult::Read;
}

KeyFileResult DecodePkcs12(
    const std::vector<std::uint8_t>& Bytes, const std::string& Password, KeyMaterial& Material)
{
    if (Bytes.size() > static_cast<std::size_t>(LONG_MAX))
        return KeyFileResult::Undecodable;
    // d2i functions move the pointer they are given past what they parsed, so they get a copy of
    // it.
    const unsigned char* der = Bytes.data();
    const Pkcs12Ptr container(d2i_PKCS12(nullptr, &der, static_cast<long>(Bytes.size())));
    if (!container)
        return KeyFileResult::Undecodable;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (PKCS12_parse(container.get(), Password.c_str(), &key, &certificate, &others) != 1)
        return KeyFileResult::Undecodable;
    // The raw results go into owning handles at once, so that each return below frees them.
    EvpPkeyPtr ownedKey(key);
    X509Ptr marked(certificate);
    // PKCS12_parse can leave others null when the file holds no further certificates. An empty
    // stack takes its place, so that the marked certificate has somewhere to go.
    X509StackPtr certificates(others != nullptr ? others : sk_X509_new_null());
    if (!ownedKey || !certificates)
        return KeyFileResult::Undecodable;
    // The certificate that the file marks as the key's goes first, so that it is picked.
    if (marked) {
        // The result is the new number of elements, and 0 or less on failure. Until the call
        // succeeds, marked stays the owner.
        if (sk_X509_unshift(certificates.get(), marked.get()) <= 0)
            return KeyFileResult::Undecodable;
        marked.release();
    }
    return TakeCertificate(std::move(ownedKey), std::move(certificates), Material);
}

// A PEM file: the first encrypted PKCS#8 key, and every certificate. A key without encryption is
// refused: a key file must need its password.
KeyFileResult DecodePem(
    const std::vector<std::uint8_t>& Bytes, const std::string& Password, KeyMaterial& Material)
{
    if (Bytes.size() > static_cast<std::size_t>(INT_MAX))
        return KeyFileResult::Undecodable;
    // The BIO reads straight from Bytes without copying them, so Bytes must outlive it. Its length
    // is an int, hence the check above.
    const BioPtr input(BIO_new_mem_buf(Bytes.data(), static_cast<int>(Bytes.size())));
    X509StackPtr certificates(sk_X509_new_null());
    if (!input || !certificates)
        return KeyFileResult::Undecodable;
    EvpPkeyPtr key;
    bool wrongPassword = false;
    for (;;) {
        PemBlock block;
        if (!ReadPemBlock(input.get(), block))
            break;
        const unsigned char* der = block.Data;
        // The first encrypted key that fails to parse or decrypt settles the matter: later ones
        // are not tried with the same password. Certificates are still read after it, and an
        // unencrypted key matches neither branch and is passed over.
        if (std::strcmp(block.Name, PEM_STRING_PKCS8) == 0 && !key && !wrongPassword) {
            const X509SigPtr encrypted(d2i_X509_SIG(nullptr, &der, block.Length));
            const Pkcs8Ptr plain(encrypted
                    ? PKCS8_decrypt(encrypted.get(), Password.data(), static_cast<int>(Password.size()))
                    : nullptr);
            if (plain)
                key.reset(EVP_PKCS82PKEY(plain.get()));
            else
                wrongPassword = true;
        } else if (std::strcmp(block.Name, PEM_STRING_X509) == 0) {
            // A certificate block that does not parse is skipped and does not make the whole file
            // fail.
            X509Ptr certificate(d2i_X509(nullptr, &der, block.Length));
            if (certificate && sk_X509_push(certificates.get(), certificate.get()) > 0)
                certificate.release();
        }
    }
    if (!key)
        return KeyFileResult::Undecodable;
    return TakeCertificate(std::move(key), std::move(certificates), Material);
}

} // namespace

bool StatKeyFile(const std::string& Path, FileIdentity& Identity)
{
    struct stat status { };
    // stat follows symbolic links, so a link to a regular file counts. Identity is left alone when
    // the result is false.
    if (::stat(Path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    Identity = IdentityOf(status);
    return true;
}

KeyFileResult ReadKeyFileBytes(
    const std::string& Path, std::vector<std::uint8_t>& Bytes, FileIdentity& Identity)
{
    // Not blocking: a named pipe given as the key file must not hang the program.
    const FileDescriptor file(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.Get() < 0)
        return KeyFileResult::CannotOpen;
    struct stat status { };
    // Asking the open descriptor rather than the path ties identity and size to the very file
    // being read, even if the path is pointed at another file meanwhile.
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return KeyFileResult::CannotOpen;
    // A file of exactly 1 << 20 = 1048576 bytes still passes.
    if (status.st_size > MaxKeyFileSize)
        return KeyFileResult::Undecodable;
    Identity = IdentityOf(status);
    Bytes.assign(static_cast<std::size_t>(status.st_size), 0);
    std::size_t done = 0;
    while (done < Bytes.size()) {
        // A read may deliver less than it was asked for, so each one continues at done until the
        // buffer is full.
        const ssize_t count = ::read(file.Get(), Bytes.data() + done, Bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return KeyFileResult::CannotOpen;
        if (count == 0)
            break; // the file shrank while we read it
        done += static_cast<std::size_t>(count);
    }
    // Cuts off the zero bytes that were never filled: with 4096 bytes expected and 3000 read, 3000
    // remain.
    Bytes.resize(done);
    return KeyFileResult::Read;
}

KeyFileResult DecodeKeyFile(
    const std::vector<std::uint8_t>& Bytes, const std::string& Password, KeyMaterial& Key)
{
    // OpenSSL's errors of a failed decoding stay in the queue: they tell why.
    const KeyFileResult result
        = LooksLikePem(Bytes) ? DecodePem(Bytes, Password, Key) : DecodePkcs12(Bytes, Password, Key);
    // A successful decoding can leave errors too, for instance from a certificate block that was
    // skipped. They are cleared so that a later failure is not explained by them.
    if (result == KeyFileResult::Read)
        ERR_clear_error();
    return result;
}

} // namespace eusign
