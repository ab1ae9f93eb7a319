/*
 * Makes a throwaway set of test certificates with the openssl command line tool on the first call
 * to Get and hands out the same set afterwards. Holder owns it: its constructor creates a
 * temporary folder and writes the files there, its destructor deletes the folder. Later commands
 * read files that earlier ones wrote, so the first failure ends the chain and Made stays false.
 */
#include "platform/http_client/TestCertificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

bool Run(const std::string& Command)
{
    // A missing openssl makes the shell exit with a non-zero code, so it counts as a failure too.
    return std::system((Command + " >/dev/null 2>&1").c_str()) == 0;
}

struct Holder {
    TestCertificates Certificates;
    Holder()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "quillmark-http-client-XXXXXX").string();
        // mkdtemp replaces the six X in place, hence the writable string. On failure Folder stays
        // empty and the destructor removes nothing.
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        auto& c = Certificates;
        c.Folder = pattern;
        const std::string f = c.Folder + "/";
        c.CaCertificate = f + "ca.pem";
        c.ServerCertificate = f + "server.pem";
        c.ServerKey = f + "server.key";
        c.UntrustedCertificate = f + "untrusted.pem";
        c.UntrustedKey = f + "untrusted.key";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it through -extfile.
        std::ofstream(f + "server.ext") << "basicConstraints=CA:FALSE\n"
                                           "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                           "extendedKeyUsage=serverAuth\n"
                                           "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        c.Made = Run("openssl req -x509" + newKey + " -keyout " + f + "ca.key -out " + c.CaCertificate
                     + " -days 2 -subj '/CN=Quillmark HTTP client test CA'"
                       " -addext basicConstraints=critical,CA:TRUE -addext "
                       "keyUsage=critical,keyCertSign,cRLSign")
            && Run("openssl req" + newKey + " -keyout " + c.ServerKey + " -out " + f
                + "server.csr -subj '/CN=127.0.0.1'")
            && Run("openssl x509 -req -in " + f + "server.csr -CA " + c.CaCertificate + " -CAkey " + f
                + "ca.key -CAcreateserial -days 2 -extfile " + f + "server.ext -out " + c.ServerCertificate)
            && Run("openssl req -x509" + newKey + " -keyout " + c.UntrustedKey + " -out "
                + c.UntrustedCertificate
                + " -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
    }
    ~Holder()
    {
        std::error_code ec;
        if (!Certificates.Folder.empty())
            std::filesystem::remove_all(Certificates.Folder, ec);
    }
};

} // namespace

const TestCertificates& TestCertificates::Get()
{
    // A local static is initialised once even when several threads call at the same time.
    static const Holder holder;
    return holder.Certificates;
}
