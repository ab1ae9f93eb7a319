#pragma once

#include "platform/registry/RegFileFormat.h"
#include "platform/registry/RegistryStore.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The settings store on Linux: one file per key, in the registry editor's text format, under the
// user's configuration folder. The key "Software\\Vesk\\User_Quillmark" is the file
// <configuration folder>/Vesk/User_Quillmark.reg; the leading "Software" is dropped.
//
// Opening a key reads its file. A file that cannot be read as the format is kept aside under a new
// name and the key starts empty (RegistryKey::KeptAsidePath says where it went); when it cannot be
// moved aside, the key cannot be opened, so that nothing is written over it. A key that may be
// created gets its folder (mode 0700) at once and its file at the first Save. The first time a key
// is opened, the temporary copies that killed writes left beside its file are removed.
class RegFileStore final : public RegistryStore {
public:
    // Files that cannot be a settings file of ours (larger than this) count as unreadable.
    static constexpr qsizetype MaxFileSize = 4 * 1024 * 1024;

    // ConfigFolder: where the files live; empty for the user's configuration folder.
    explicit RegFileStore(QString ConfigFolder = {});

    std::unique_ptr<RegistryKey> OpenKey(const QString& KeyPath, bool CanCreate) override;
    QString LastError() const override { return lastError; }

    // The file of a key, or empty when the path names no key (empty, or "." and ".." parts).
    QString FilePathFor(const QString& KeyPath) const;

    // ${XDG_CONFIG_HOME}, or ~/.config when that is unset or not an absolute path.
    static QString DefaultConfigFolder();

private:
    static std::optional<QStringList> KeyParts(const QString& KeyPath);

    QString configFolder;
    QString lastError;
    QSet<QString> tidied; // files whose left-over temporary copies were removed
    // The values of the file read last, with its bytes: opening the key again (the save at close
    // opens the file read at start) takes them when the file has not changed since.
    struct Parsed {
        QString FilePath;
        QString Section;
        QByteArray Data;
        std::vector<RegFileValue> Values;
    };
    std::optional<Parsed> lastParsed;
};
