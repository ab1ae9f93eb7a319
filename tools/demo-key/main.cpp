// demo-key: makes a demo CA and a user key for trying the program out.
//
//   demo-key --password TEXT [--algorithm ec|rsa] [--force] FOLDER
//
// Writes FOLDER/Key-6.dat (the user's key and certificate as PKCS#12, protected by the password)
// and FOLDER/demo-ca.pem (the CA certificate, to be put among the trusted CA certificates).

#include "DemoKey.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// Returns 2, so that main can report wrong arguments with "return Usage()".
int Usage()
{
    std::cerr << "Використання: demo-key --password ПАРОЛЬ [--algorithm ec|rsa] [--force] ТЕКА\n"
                 "Створює в теці демонстраційний ключ Key-6.dat (PKCS#12, захищений паролем)\n"
                 "і сертифікат демонстраційного ЦСК demo-ca.pem.\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string password;
    std::string folder;
    bool havePassword = false;
    bool force = false;
    demokey::KeyAlgorithm algorithm = demokey::KeyAlgorithm::EcP256;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--password" && i + 1 < argc) {
            password = argv[++i];
            havePassword = true;
        } else if (argument == "--algorithm" && i + 1 < argc) {
            const std::string name = argv[++i];
            if (name == "ec")
                algorithm = demokey::KeyAlgorithm::EcP256;
            else if (name == "rsa")
                algorithm = demokey::KeyAlgorithm::Rsa2048;
            else
                return Usage();
        } else if (argument == "--force") {
            force = true;
        } else if (!argument.empty() && argument[0] != '-' && folder.empty()) {
            folder = argument;
        } else {
            return Usage();
        }
    }
    // An explicitly empty password is refused just like a missing one.
    if (!havePassword || password.empty() || folder.empty())
        return Usage();

    namespace fs = std::filesystem;
    const std::string keyPath = (fs::path(folder) / "Key-6.dat").string();
    const std::string caPath = (fs::path(folder) / "demo-ca.pem").string();
    try {
        fs::create_directories(folder);
        // Either file is enough to stop, before any key is made. The two belong together: a new CA
        // certificate would not match a key issued by the previous CA.
        if (!force && (fs::exists(keyPath) || fs::exists(caPath))) {
            std::cerr << "У теці вже є " << keyPath << " або " << caPath
                      << "; щоб замінити їх, додайте --force.\n";
            return 1;
        }
        const demokey::Issued ca = demokey::MakeCa(algorithm, "Демонстраційний ЦСК");
        // The subject and the validity period are the defaults from DemoKey.h, and the user's key
        // has the same algorithm as the CA's.
        const demokey::Issued user = demokey::MakeUser(ca, algorithm);
        // Only the CA's certificate is stored. Its private key goes away with ca, so no further
        // user certificates can be issued under this CA, and each run makes a new one.
        demokey::WriteFile(keyPath, demokey::ExportPkcs12(user, ca.Certificate.get(), password));
        demokey::WriteFile(caPath, demokey::CertificatePem(ca.Certificate.get()));
    } catch (const std::exception& error) {
        std::cerr << "demo-key: " << error.what() << '\n';
        return 1;
    }
    std::cout << "Ключ: " << keyPath << "\nПароль: " << password << "\nСертифікат ЦСК: " << caPath << '\n';
    return 0;
}
