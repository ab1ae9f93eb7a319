#pragma once

// A program on our real signature library, with a key made at test time and the exchange folder
// switched on in a folder of the test's own; files are put there whole, as a careful caller does.
#include "folder_exchange/FolderExchange.h"
#include "support/RealKeyFixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

class RealFolderFixture : public RealKeyFixture {
public:
    RealFolderFixture()
    {
        StartProgram();
        exchange = Path("exchange");
        QDir().mkpath(exchange);
        Form().ExchangeCatalogEdit->setText(exchange);
        Form().ActivateFileExchange->setChecked(true);
    }
    QString File(const QString& Name) const { return QDir(exchange).filePath(Name); }
    void Put(const QString& Name, const QByteArray& Bytes)
    {
        QFile file(File(QStringLiteral(".writing")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Bytes);
        file.close();
        // A complete file, written a while ago: taken at the first look.
        const timespec written[2] = { { 0, UTIME_OMIT }, { ::time(nullptr) - 2, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file.fileName()).constData(), written, 0), 0);
        ASSERT_TRUE(QFile::rename(file.fileName(), File(Name)));
    }
    QByteArray Read(const QString& Name) const
    {
        QFile file(File(Name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool Has(const QString& Name) const { return QFileInfo::exists(File(Name)); }

    QString exchange;
};
