#pragma once

// The whole program on our real signature library with the user key of RealKeyFixture on a
// software token, "Підпис" (SoftHSM2, made at test time), whose user PIN is the key's password.
// The media folder is empty, so that the location list holds the key file and the tokens only.
#include "support/RealKeyFixture.h"
#include "support/SoftTokens.h"

#include <QComboBox>

class TokenFixture : public RealKeyFixture {
public:
    explicit TokenFixture(QString Pin = QStringLiteral("Пін-2580"), bool CountPinTries = false)
        : RealKeyFixture(std::move(Pin))
        , Tokens(QFile::encodeName(Path("softhsm")).toStdString(), CountPinTries)
    {
        Serial = Tokens.AddToken(Label, Password.toStdString());
        Tokens.Import(Serial, Password.toStdString(), User.Key.get(), User.Certificate.get(), "01");
        QDir().mkpath(Path("media"));
        setenv("QUILLMARK_KEY_MEDIA", QFile::encodeName(Path("media")).constData(), 1);
    }
    ~TokenFixture() override
    {
        program.reset();
        unsetenv("QUILLMARK_KEY_MEDIA");
    }

    QStringList Entries()
    {
        QStringList entries;
        for (int i = 0; i < Form().TypeIndexComboBox->count(); ++i)
            entries << Form().TypeIndexComboBox->itemText(i);
        return entries;
    }

    static inline const std::string Label = "Підпис";
    static inline const QString Entry = QStringLiteral("(4,0) Токен PKCS#11 [Підпис]");
    SoftTokens Tokens;
    std::string Serial;
};
