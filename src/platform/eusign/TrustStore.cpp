/*
 * Loads trusted certificates and CRLs into one in-memory X509_STORE, the system's files first and
 * the trust folders after them, then sets the store's verification flags by what the folders held.
 * Loading is lenient: an entry that cannot be read or parsed is passed over, and the OpenSSL
 * errors it leaves are cleared at the end. TrustStoreBuild wraps a finished store, works out once
 * when its certificates' validity changes, and makes a second store without CRLs on first need.
 * That second store is shared and has its time changed for each use, so it is reached under a
 * lock.
 */
#include "platform/eusign/TrustStore.h"

#include "platform/eusign/PemBlock.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace eusign {

namespace {

// Larger files are no certificates or CRLs we use (large public CRLs stay well below).
constexpr std::uintmax_t MaxTrustFileSize = 64u << 20;

// An unset variable and an empty one both give an empty string, so callers test only for empty
// before falling back to a default.
std::string Variable(const char* Name)
{
    const char* value = std::getenv(Name);
    return value != nullptr ? std::string(value) : std::string();
}

struct Added {
    int Certificates = 0;
    int Crls = 0;
};

// X509_STORE_add_cert and X509_STORE_add_crl take references of their own.
void AddFile(X509_STORE* Store, const fs::path& File, Added& Count)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(File, error);
    // The size is asked for before reading, so that an oversized file is never pulled into memory.
    if (error || size == 0 || size > MaxTrustFileSize)
        return;
    std::ifstream in(File, std::ios::binary);
    const std::vector<unsigned char> bytes(
        (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file may have changed since its size was taken. The limit, 67108864 bytes, also keeps
    // the cast to int below in range.
    if (bytes.empty() || bytes.size() > MaxTrustFileSize)
        return;
    // The BIO reads straight from bytes without copying them, so bytes must outlive it.
    const BioPtr input(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!input)
        return;
    // PEM: every certificate and CRL block; other blocks (keys, requests) are passed over.
    bool pem = false;
    // A block of any kind sets pem, so a file holding only a key ends here and is not tried as
    // DER. A block that fails to parse does not stop the ones after it.
    for (;;) {
        PemBlock block;
        if (!ReadPemBlock(input.get(), block))
            break;
        pem = true;
        // The d2i functions advance the pointer they are given; a copy leaves block.Data at the
        // start of the block.
        const unsigned char* der = block.Data;
        const std::string_view name(block.Name);
        if (name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD || name == PEM_STRING_X509_TRUSTED) {
            // A trusted-certificate block carries trust settings after the certificate, which only
            // the AUX reader takes in.
            const X509Ptr certificate(name == PEM_STRING_X509_TRUSTED
                    ? d2i_X509_AUX(nullptr, &der, block.Length)
                    : d2i_X509(nullptr, &der, block.Length));
            if (certificate && X509_STORE_add_cert(Store, certificate.get()) == 1)
                ++Count.Certificates;
        } else if (name == PEM_STRING_X509_CRL) {
            const X509CrlPtr crl(d2i_X509_CRL(nullptr, &der, block.Length));
            if (crl && X509_STORE_add_crl(Store, crl.get()) == 1)
                ++Count.Crls;
        }
    }
    if (pem)
        return;
    // Not PEM: one DER certificate or CRL, the whole file.
    const long length = static_cast<long>(bytes.size());
    const unsigned char* cursor = bytes.data();
    // The parse must end exactly at the end of the file: a certificate of 990 bytes in a file of
    // 1000 is not accepted.
    if (const X509Ptr certificate(d2i_X509(nullptr, &cursor, length));
        certificate && cursor == bytes.data() + length) {
        if (X509_STORE_add_cert(Store, certificate.get()) == 1)
            ++Count.Certificates;
        return;
    }
    // A certificate followed by other bytes has moved cursor, so the CRL attempt starts again from
    // the first byte.
    cursor = bytes.data();
    if (const X509CrlPtr crl(d2i_X509_CRL(nullptr, &cursor, length));
        crl && cursor == bytes.data() + length) {
        if (X509_STORE_add_crl(Store, crl.get()) == 1)
            ++Count.Crls;
    }
}

// The system's variable Name (none for a program run with raised privileges, as OpenSSL reads it).
std::string SystemVariable(const char* Name)
{
    const char* value = ::secure_getenv(Name);
    return value != nullptr ? std::string(value) : std::string();
}

// A file of a hashed certificate folder: eight hexadecimal digits, a dot, an optional 'r' (a CRL)
// and a number.
bool HashedName(const std::string& Name)
{
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // Ten characters is the shortest name accepted, such as "a1b2c3d4.0", and the length test
    // comes first so that Name[8] and Name[9] exist. Upper-case hexadecimal digits are refused.
    if (Name.size() < 10 || Name[8] != '.' || !std::all_of(Name.begin(), Name.begin() + 8, hex))
        return false;
    std::size_t digits = Name[9] == 'r' ? 10 : 9;
    // Without this, "a1b2c3d4.r" would pass, because all_of is true for an empty range.
    if (digits >= Name.size())
        return false;
    return std::all_of(Name.begin() + static_cast<std::ptrdiff_t>(digits), Name.end(),
        [](char c) { return c >= '0' && c <= '9'; });
}

// The system's CA file and the files of its hashed folders, read into Store with OpenSSL's own
// reader of such files (PEM certificates and CRLs), as its default paths would find them.
void AddSystemStore(X509_STORE* Store, const SystemCaStore& System)
{
    // The store owns the lookup, so it is not freed here.
    X509_LOOKUP* reader = X509_STORE_add_lookup(Store, X509_LOOKUP_file());
    if (reader == nullptr)
        return;
    std::error_code error;
    if (!System.File.empty() && fs::is_regular_file(System.File, error))
        X509_load_cert_crl_file(reader, System.File.c_str(), X509_FILETYPE_PEM);
    // Constructing the iterator resets error, so a folder that fails does not keep the next from
    // being read. Sorting makes the load order independent of the order the directory lists its
    // entries in.
    for (const std::string& folder : System.Folders) {
        std::vector<fs::path> files;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (HashedName(it->path().filename().string()))
                files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files)
            X509_load_cert_crl_file(reader, file.c_str(), X509_FILETYPE_PEM);
    }
}

// The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time. The fields
// are in UTC, hence timegm and not mktime.
std::optional<std::time_t> Seconds(const ASN1_TIME* Time)
{
    struct tm fields { };
    if (Time == nullptr || ASN1_TIME_to_tm(Time, &fields) != 1)
        return std::nullopt;
    return timegm(&fields);
}

} // namespace

SystemCaStore SystemCaLocations()
{
    SystemCaStore system;
    system.File = SystemVariable(X509_get_default_cert_file_env());
    if (system.File.empty())
        system.File = X509_get_default_cert_file();
    std::string folders = SystemVariable(X509_get_default_cert_dir_env());
    if (folders.empty())
        folders = X509_get_default_cert_dir();
    // Empty parts are dropped: "/a::/b" gives "/a" at 0 to 2, nothing at 3, and "/b" at 4 to 6.
    // Where no ':' is left, min turns npos into the string's length, and end + 1 then ends the
    // loop.
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        if (end > start)
            system.Folders.push_back(folders.substr(start, end - start));
        start = end + 1;
    }
    return system;
}

// Empty when neither the variables nor HOME give a place to look; BuildTrustStore skips an empty
// folder name.
std::string TrustedCaFolder()
{
    const std::string named = Variable(TrustedCaVariable);
    if (!named.empty())
        return named;
    std::string config = Variable("XDG_CONFIG_HOME");
    if (config.empty()) {
        const std::string home = Variable("HOME");
        if (home.empty())
            return {};
        config = home + "/.config";
    }
    return config + "/Vesk/trusted-ca";
}

std::vector<std::string> TrustedCaFolders()
{
    const std::string organisation = Variable(OrganisationTrustedCaVariable);
    return { organisation.empty() ? std::string(OrganisationTrustedCaFolder) : organisation,
        TrustedCaFolder() };
}

// Returning 1 for a failed check makes OpenSSL carry on with the chain, so just the missing-CRL
// error is overridden and other failures stand.
int TrustStoreVerifyCallback(int Ok, X509_STORE_CTX* Context)
{
    if (Ok == 1)
        return 1;
    // An issuer that publishes no CRL in our folders is not checked for revocation.
    return X509_STORE_CTX_get_error(Context) == X509_V_ERR_UNABLE_TO_GET_CRL ? 1 : 0;
}

X509StorePtr BuildTrustStore(const std::vector<std::string>& Folders)
{
    return BuildTrustStore(Folders, SystemCaLocations());
}

X509StorePtr BuildTrustStore(const std::vector<std::string>& Folders, const SystemCaStore& System)
{
    X509StorePtr store(X509_STORE_new());
    if (!store)
        return store;
    AddSystemStore(store.get(), System);
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    Added count;
    for (const std::string& folder : Folders) {
        if (folder.empty())
            continue;
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            // A separate error code: an entry whose type cannot be read is skipped, while a
            // failure in error ends the walk of the folder.
            std::error_code typeError;
            if (it->is_regular_file(typeError))
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files)
            AddFile(store.get(), file, count);
    }
    // Only CRLs from Folders are counted, so those in the system's files do not turn revocation
    // checking on by themselves. CRL_CHECK covers the signer's certificate and CRL_CHECK_ALL
    // extends it to the rest of the chain; the callback is needed because issuers without a CRL
    // would then fail.
    if (count.Crls > 0) {
        flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
        X509_STORE_set_verify_cb(store.get(), TrustStoreVerifyCallback);
    }
    X509_STORE_set_flags(store.get(), flags);
    ERR_clear_error(); // the end of each file, duplicates and missing system files leave errors
    return store;
}

// Only certificates are carried over, so CRLs, the callback and the CRL flags of Store stay
// behind. The new store takes its own references to the same certificate objects.
X509StorePtr CertificatesOf(X509_STORE* Store)
{
    X509StorePtr copy(X509_STORE_new());
    if (!copy)
        return copy;
    const X509StackPtr certificates(X509_STORE_get1_all_certs(Store));
    for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i)
        X509_STORE_add_cert(copy.get(), sk_X509_value(certificates.get(), i));
    X509_VERIFY_PARAM_set_flags(X509_STORE_get0_param(copy.get()), X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return copy;
}

// Each certificate adds its start and end of validity where they can be read. A null store is
// accepted and leaves the list empty.
TrustStoreBuild::TrustStoreBuild(X509StorePtr Store, std::uint64_t Number)
    : store(std::move(Store))
    , number(Number)
{
    if (!store)
        return;
    const X509StackPtr certificates(X509_STORE_get1_all_certs(store.get()));
    for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i) {
        X509* certificate = sk_X509_value(certificates.get(), i);
        for (const ASN1_TIME* time : { X509_get0_notBefore(certificate), X509_get0_notAfter(certificate) })
            if (const std::optional<std::time_t> seconds = Seconds(time))
                validityChanges.push_back(*seconds);
    }
    std::sort(validityChanges.begin(), validityChanges.end());
    ERR_clear_error();
}

// upper_bound finds a moment strictly later than Now: with changes at 100, 200 and 300, a Now of
// 200 gives 300, and a Now of 300 gives the maximum.
std::time_t TrustStoreBuild::NextValidityChange(std::time_t Now) const
{
    const auto next = std::upper_bound(validityChanges.begin(), validityChanges.end(), Now);
    return next != validityChanges.end() ? *next : std::numeric_limits<std::time_t>::max();
}

// The caller must hold pastMutex, as At does: the time is set on the one shared store, so the
// result is good only until the next call. If the copy cannot be made, past stays null and the
// next call tries again.
X509_STORE* TrustStoreBuild::PastStore(std::time_t Time) const
{
    if (!past && store)
        past = CertificatesOf(store.get());
    if (!past)
        return nullptr;
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(past.get()), Time);
    return past.get();
}

} // namespace eusign
