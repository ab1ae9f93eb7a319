#pragma once

#include <string>

// Certificates made once per test run in a temporary folder, removed at exit: a test CA, a server
// certificate it issued for 127.0.0.1 and localhost, and a self-signed certificate for the same
// names that nothing trusts. All PEM.
struct TestCertificates {
    std::string Folder;
    std::string CaCertificate;
    std::string ServerCertificate;
    std::string ServerKey;
    std::string UntrustedCertificate;
    std::string UntrustedKey;
    bool Made = false; // false: the openssl command failed

    static const TestCertificates& Get();
};
