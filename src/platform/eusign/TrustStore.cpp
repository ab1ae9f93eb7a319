#include "platform/eusign/TrustStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace eusign {

namespace {

std::string Variable(const char* Name)
{
    const char* value = std::getenv(Name);
    return value != nullptr ? std::string(value) : std::string();
}

void AddFileCertificates(X509_STORE* Store, const fs::path& File)
{
    const BioPtr input(BIO_new_file(File.c_str(), "r"));
    if (!input)
        return;
    for (;;) {
        const X509Ptr certificate(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
        if (!certificate)
            break;
        X509_STORE_add_cert(Store, certificate.get()); // takes a reference of its own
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

X509StorePtr BuildTrustStore(const std::string& Folder)
{
    X509StorePtr store(X509_STORE_new());
    if (!store)
        return store;
    X509_STORE_set_default_paths(store.get());
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    if (!Folder.empty()) {
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::directory_iterator it(Folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code typeError;
            if (it->is_regular_file(typeError))
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files)
            AddFileCertificates(store.get(), file);
    }
    ERR_clear_error(); // the end of each file, duplicates and missing system files leave errors
    return store;
}

} // namespace eusign
