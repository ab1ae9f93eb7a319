// The deployment file on any bytes: read as the program reads it, then every masked value
// unmasked as at the moment of use.

#include "core/ServiceState.h"
#include "server_exchange/Deployment.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

namespace {
QTemporaryDir* folder = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv)
{
    static QCoreApplication application(*Argc, *Argv);
    folder = new QTemporaryDir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const QString path = folder->filePath(QStringLiteral("deployment.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(Data), static_cast<qint64>(Size));
    file.close();
    ServiceState state;
    deployment::CompanyServers servers;
    if (deployment::LoadDeployment(path, state, servers)) {
        for (const QString& masked : servers.Addresses)
            deployment::DecodeMaskedHex(masked);
        deployment::DecodeMaskedHex(servers.DeveloperAddresses[1]);
        deployment::DecodeMaskedHex(servers.UserMasked);
        deployment::DecodeMaskedHex(servers.PasswordMasked);
    }
    return 0;
}
