#include "platform/eusign/TrustStore.h"

#include "platform/eusign/PemBlock.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace eusign {

namespace {

// Larger files are no certificates or CRLs we use (large public CRLs stay well below).
constexpr std::uintmax_t MaxTrustFileSize = 64u << 20;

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
    if (error || size == 0 || size > MaxTrustFileSize)
        return;
    std::ifstream in(File, std::ios::binary);
    const std::vector<unsigned char> bytes(
        (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() > MaxTrustFileSize)
        return;
    const BioPtr input(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!input)
        return;
    // PEM: every certificate and CRL block; other blocks (keys, requests) are passed over.
    bool pem = false;
    for (;;) {
        PemBlock block;
        if (!ReadPemBlock(input.get(), block))
            break;
        pem = true;
        const unsigned char* der = block.Data;
        const std::string_view name(block.Name);
        if (name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD || name == PEM_STRING_X509_TRUSTED) {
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
    if (const X509Ptr certificate(d2i_X509(nullptr, &cursor, length));
        certificate && cursor == bytes.data() + length) {
        if (X509_STORE_add_cert(Store, certificate.get()) == 1)
            ++Count.Certificates;
        return;
    }
    cursor = bytes.data();
    if (const X509CrlPtr crl(d2i_X509_CRL(nullptr, &cursor, length));
        crl && cursor == bytes.data() + length) {
        if (X509_STORE_add_crl(Store, crl.get()) == 1)
            ++Count.Crls;
    }
}

} // namespace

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

int TrustStoreVerifyCallback(int Ok, X509_STORE_CTX* Context)
{
    if (Ok == 1)
        return 1;
    // An issuer that publishes no CRL in our folders is not checked for revocation.
    return X509_STORE_CTX_get_error(Context) == X509_V_ERR_UNABLE_TO_GET_CRL ? 1 : 0;
}

X509StorePtr BuildTrustStore(const std::vector<std::string>& Folders)
{
    X509StorePtr store(X509_STORE_new());
    if (!store)
        return store;
    X509_STORE_set_default_paths(store.get());
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    Added count;
    for (const std::string& folder : Folders) {
        if (folder.empty())
            continue;
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code typeError;
            if (it->is_regular_file(typeError))
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files)
            AddFile(store.get(), file, count);
    }
    if (count.Crls > 0) {
        flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
        X509_STORE_set_verify_cb(store.get(), TrustStoreVerifyCallback);
    }
    X509_STORE_set_flags(store.get(), flags);
    ERR_clear_error(); // the end of each file, duplicates and missing system files leave errors
    return store;
}

} // namespace eusign
