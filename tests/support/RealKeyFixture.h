#pragma once

// The whole program on our real signature library, with a demo CA and a user key made at test
// time in a folder of the test's own: the key file "Key-6.dat" (PKCS#12 with Password), the CA
// trusted for verification, settings in the same folder.
#include "DemoKey.h"
#include "platform/eusign/EuSignLibrary.h"
#include "platform/registry/RegFileStore.h"
#include "platform/secret_store/FallbackSecretStore.h"
#include "support/ProgramFixture.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>

#include <cstdlib>

class RealKeyFixture : public ::testing::Test {
public:
    explicit RealKeyFixture(QString KeyPassword = QStringLiteral("пароль"))
        : Password(std::move(KeyPassword))
    {
        const auto ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Тестовий ЦСК");
        User = demokey::MakeUser(ca, demokey::KeyAlgorithm::EcP256);
        Pkcs12 = demokey::ExportPkcs12(User, ca.Certificate.get(), Password.toStdString());
        QDir().mkpath(Path("trusted"));
        CaFile = Path("trusted/ca.pem");
        demokey::WriteFile(CaFile.toStdString(), demokey::CertificatePem(ca.Certificate.get()));
        KeyFile = Path("Key-6.dat");
        demokey::WriteFile(KeyFile.toStdString(), Pkcs12);
        setenv("QUILLMARK_TRUSTED_CA", QFile::encodeName(Path("trusted")).constData(), 1);
    }
    ~RealKeyFixture() override
    {
        program.reset();
        unsetenv("QUILLMARK_TRUSTED_CA");
    }

    // Starts the program with these command-line words, its key file field naming the key.
    void StartProgram(const QStringList& Words = {})
    {
        program = std::make_unique<Quillmark>(Platform { library, dialogs, settingsStore, noSecrets }, Words);
        program->Form().KeyFileNameEdit->setText(KeyFile);
    }
    // Key users U1, U2, ... with these passwords, the first one current.
    void SetUsers(const QStringList& Passwords)
    {
        Form().UserComboBox->clear();
        State().UserCount = 0;
        for (const QString& password : Passwords) {
            Form().UserComboBox->addItem(QStringLiteral("U%1").arg(State().UserCount + 1));
            State().UserPasswords[static_cast<std::size_t>(State().UserCount++)] = password;
        }
        State().CurrentUserIndex = 0;
        Session().ClearKeyPasswordBuffer(); // as every caller does before a read with the users' passwords
    }
    QString Path(const char* Name) const { return folder.filePath(QString::fromUtf8(Name)); }
    TMainForm& Form() { return program->Form(); }
    ServiceState& State() { return program->State(); }
    KeySession& Session() { return program->Session(); }

    const QString Password;
    QTemporaryDir folder;
    QString CaFile;
    QString KeyFile;
    demokey::Issued User; // the key and certificate in the key file
    std::vector<std::uint8_t> Pkcs12;
    EuSignLibrary library;
    ScriptedDialogs dialogs;
    RegFileStore settingsStore { folder.filePath(QStringLiteral("config")) };
    FallbackSecretStore noSecrets;
    std::unique_ptr<Quillmark> program;
};
