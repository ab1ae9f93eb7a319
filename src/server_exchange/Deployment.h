#pragma once

#include <QString>
#include <QStringList>

#include <array>

struct ServiceState;

// The deployment's company server addresses and credentials. They are deployment data, not code:
// they come from an INI file, in the masked form that DecodeMaskedHex reads, and stay masked in
// memory until the moment of use.
namespace deployment {

// The company servers as the deployment names them, for the exchange: their addresses and
// credentials still masked.
struct CompanyServers {
    static constexpr int TableSize = 10; // tables are numbered 1 to 10; entry 0 is unused
    std::array<QString, TableSize + 1> Addresses;
    std::array<QString, TableSize + 1> DeveloperAddresses; // used in developer mode
    QString UserMasked;
    QString PasswordMasked;
    QString CaFile; // an extra CA file to trust, plain
    // Where the deployment file was looked for, in order, and the one read (empty: none was).
    QStringList Searched;
    QString File;
};

// The mask byte of the masked form: each character's code combined with it by exclusive-or.
constexpr unsigned MaskByte = 0x3C;

// Masked text (two hexadecimal digits per character) back to text. A trailing odd digit is
// ignored; a pair that is not hexadecimal makes the whole text empty.
QString DecodeMaskedHex(const QString& Masked);
// The masked form of a text (for deployment files and tests).
QString EncodeMaskedHex(const QString& Text);

// Where the deployment file is looked for, in order: the file named by QUILLMARK_DEPLOYMENT
// when the variable is set (and then nowhere else), else deployment.ini beside the executable and
// /etc/quillmark/deployment.ini.
QStringList DeploymentPlaces();
// The first of those places that exists; the named file even when it does not. Empty when none.
QString FindDeploymentFile();

// Reads the servers ([servers] 1, 2, 3 and dev), the credentials ([credentials] user, password),
// the extra CA file ([tls] ca_file), the web page origins the local endpoint takes besides the
// user's own ([endpoint] allowed_origins, plain, separated by blanks or commas) and the signature
// policy ([signatures] tsa, level, on_tsa_failure, revocation): the servers into Servers, the rest
// into the state. False when the file cannot be read.
bool LoadDeployment(const QString& File, ServiceState& State, CompanyServers& Servers);
// Every key LoadDeployment reads, as "section/key".
QStringList DeploymentKeys();

// Why the exchange has no address to ask when the deployment names none: no deployment file
// (with the places looked at), a file that cannot be read, or a file without that server.
QString MissingAddressText(const CompanyServers& Servers, int ServerNumber);

} // namespace deployment
