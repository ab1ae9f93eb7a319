#include "server_exchange/Deployment.h"

#include "core/EightBitText.h"
#include "core/ServiceState.h"
#include "platform/HeaderText.h"
#include "platform/codepage/Cp1251.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace deployment {
namespace {

int HexDigit(QChar C)
{
    return C.unicode() < 0x80 ? headertext::HexValue(static_cast<char>(C.unicode())) : -1;
}

} // namespace

QString DecodeMaskedHex(const QString& Masked)
{
    std::string bytes;
    const qsizetype pairs = Masked.size() / 2;
    for (qsizetype i = 0; i < pairs; ++i) {
        const int high = HexDigit(Masked.at(i * 2));
        const int low = HexDigit(Masked.at(i * 2 + 1));
        if (high < 0 || low < 0)
            return QString();
        bytes += static_cast<char>(((high << 4 | low) ^ MaskByte) & 0xFF);
    }
    return EightBitToText(bytes);
}

QString EncodeMaskedHex(const QString& Text)
{
    QString masked;
    for (char byte : cp1251::FromUtf8(Text.toStdString()))
        masked += QStringLiteral("%1").arg(
            (static_cast<unsigned char>(byte) ^ MaskByte) & 0xFF, 2, 16, QLatin1Char('0'));
    return masked.toUpper();
}

QString FindDeploymentFile()
{
    const QString named = qEnvironmentVariable("QUILLMARK_DEPLOYMENT");
    if (!named.isEmpty())
        return named;
    const QString beside
        = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("deployment.ini"));
    if (QFileInfo::exists(beside))
        return beside;
    const QString system = QStringLiteral("/etc/quillmark/deployment.ini");
    return QFileInfo::exists(system) ? system : QString();
}

bool LoadDeployment(const QString& File, ServiceState& State, CompanyServers& Servers)
{
    if (File.isEmpty() || !QFileInfo(File).isReadable())
        return false;
    QSettings ini(File, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return false;
    for (int n = 1; n <= 3; ++n)
        Servers.Addresses[static_cast<std::size_t>(n)]
            = ini.value(QStringLiteral("servers/%1").arg(n)).toString();
    const QString dev = ini.value(QStringLiteral("servers/dev")).toString();
    for (int n = 1; n <= 3; ++n)
        Servers.DeveloperAddresses[static_cast<std::size_t>(n)] = dev;
    Servers.UserMasked = ini.value(QStringLiteral("credentials/user")).toString();
    Servers.PasswordMasked = ini.value(QStringLiteral("credentials/password")).toString();
    Servers.CaFile = ini.value(QStringLiteral("tls/ca_file")).toString();
    // An unquoted list with commas reaches us as a list of values, a quoted one as one text.
    State.DeploymentAllowedOrigins = ini.value(QStringLiteral("endpoint/allowed_origins"))
                                         .toStringList()
                                         .join(QLatin1Char(' '))
                                         .replace(QLatin1Char(','), QLatin1Char(' '))
                                         .simplified()
                                         .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // QSettings reads a value with commas as a list: the authorities may be separated by either.
    const auto text = [&ini](const QString& Name) {
        const QVariant value = ini.value(Name);
        return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(' '))
                                                        : value.toString();
    };
    ini.beginGroup(QStringLiteral("signatures"));
    State.SignaturesDeployed = !ini.childKeys().isEmpty();
    ini.endGroup();
    State.DeployedTsa = text(QStringLiteral("signatures/tsa"));
    State.DeployedSignatureLevel = text(QStringLiteral("signatures/level"));
    State.DeployedOnTsaFailure = text(QStringLiteral("signatures/on_tsa_failure"));
    State.DeployedRevocation = text(QStringLiteral("signatures/revocation"));
    return true;
}

} // namespace deployment
