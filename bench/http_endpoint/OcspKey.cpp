// A key whose certificate names an OCSP responder on loopback, and that responder, for the endpoint
// round trip with revocation checks: a CA made by the openssl command, a signer's certificate with
// the responder in its authority information access, and `openssl ocsp` answering from the CA's
// database (answers valid for ten minutes, so that the program asks once and then uses its cache).
//   endpoint_ocsp_key FOLDER PASSWORD
// Writes FOLDER/Key-6.dat (PKCS#12 with PASSWORD) and FOLDER/ca.pem, prints "ready", and answers
// until its standard input closes; then prints how many requests the responder answered.

#include "LoopbackRevocationServer.h"
#include "OpensslPki.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "Використання: endpoint_ocsp_key ТЕКА ПАРОЛЬ\n";
        return 2;
    }
    try {
        const fs::path folder = argv[1];
        fs::create_directories(folder);
        testsupport::LoopbackRevocationServer responder(folder / "responder", 100000);
        eusigntest::OpensslCa ca(folder / "ca", "Endpoint Bench CA");
        const eusigntest::Issued responderKey
            = ca.Issue("Endpoint Bench Responder", "extendedKeyUsage = OCSPSigning");
        const eusigntest::Issued signer = ca.Issue("Endpoint Bench Signer",
            "keyUsage = critical,digitalSignature,nonRepudiation\nauthorityInfoAccess = OCSP;URI:"
                + responder.Url("/ocsp"));
        fs::copy_file(ca.Pkcs12(signer, argv[2]), folder / "Key-6.dat", fs::copy_options::overwrite_existing);
        fs::copy_file(ca.Certificate(), folder / "ca.pem", fs::copy_options::overwrite_existing);
        const fs::path exchanges = folder / "exchanges";
        fs::create_directories(exchanges);
        responder.ServeOcsp("/ocsp",
            { (folder / "ca" / "index.txt").string(), ca.Certificate(), responderKey.Certificate,
                responderKey.Key, "-nmin 10" });
        std::cout << "ready" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) { }
        std::cout << "responder requests: " << responder.Requests("/ocsp") << std::endl;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
