/*
 * Maps registry-style key paths to .reg files below a configuration folder and opens them as
 * RegFileKey objects. OpenKey checks the path, reads the file and parses it, or reuses the last
 * parse when the bytes are the same. A missing file gives an empty key if creation is allowed, and
 * an unreadable one is set aside and replaced by an empty key.
 */
#include "platform/registry/RegFileStore.h"

#include "platform/registry/RegFileKey.h"
#include "platform/registry/RegFileSystem.h"

#include <QDir>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

RegFileStore::RegFileStore(QString ConfigFolder)
    : configFolder(ConfigFolder.isEmpty() ? DefaultConfigFolder() : std::move(ConfigFolder))
{
}

QString RegFileStore::DefaultConfigFolder()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME fails this test and falls through to the home
    // folder.
    if (QDir::isAbsolutePath(xdg))
        return xdg;
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        if (const passwd* entry = ::getpwuid(::getuid()))
            home = QFile::decodeName(entry->pw_dir);
    }
    return home + QStringLiteral("/.config");
}

// Splits a key path at backslashes, dropping empty parts, so doubled or trailing separators make
// no difference. Each part becomes a folder or file name, hence the refusal of ".", "..", a slash
// or a zero character, which would point elsewhere or cut the name.
std::optional<QStringList> RegFileStore::KeyParts(const QString& KeyPath)
{
    const QStringList parts = KeyPath.split(u'\\', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return std::nullopt;
    for (const QString& part : parts) {
        if (part == u"." || part == u".." || part.contains(u'/') || part.contains(QChar(u'\0')))
            return std::nullopt;
    }
    return parts;
}

QString RegFileStore::FilePathFor(const QString& KeyPath) const
{
    auto parts = KeyParts(KeyPath);
    if (!parts)
        return {};
    // Software\Vesk\User_Quillmark becomes Vesk/User_Quillmark.reg under the configuration folder.
    // A path of Software alone keeps its only part, since the file needs a name.
    if (parts->size() > 1 && parts->front().compare(u"Software", Qt::CaseInsensitive) == 0)
        parts->removeFirst();
    return configFolder + u'/' + parts->join(u'/') + QStringLiteral(".reg");
}

std::unique_ptr<RegistryKey> RegFileStore::OpenKey(const QString& KeyPath, bool CanCreate)
{
    const auto parts = KeyParts(KeyPath);
    if (!parts) {
        lastError = QStringLiteral("неправильна назва розділу налаштувань: ") + KeyPath;
        return nullptr;
    }
    const QString filePath = FilePathFor(KeyPath);
    // Unlike the file path, the section keeps a leading Software part.
    const QString section = QStringLiteral("HKEY_CURRENT_USER\\") + parts->join(u'\\');
    // Leftover temporaries are cleared once per file and store object, at the first opening.
    if (!tidied.contains(filePath)) {
        tidied.insert(filePath);
        RegFileSystem::RemoveStaleTemporaries(filePath);
    }

    QByteArray data;
    QString error;
    switch (RegFileSystem::ReadWholeFile(filePath, MaxFileSize, data, error)) {
    case RegFileSystem::ReadResult::Failed:
        lastError = error;
        return nullptr;
    case RegFileSystem::ReadResult::Missing:
        if (!CanCreate) {
            lastError = QStringLiteral("файлу налаштувань немає (%1)").arg(filePath);
            return nullptr;
        }
        if (!RegFileSystem::MakePrivateFolder(QFileInfo(filePath).absolutePath(), error)) {
            lastError = error;
            return nullptr;
        }
        // Only the folder exists so far; the file appears when the key first saves a change.
        lastError.clear();
        return std::make_unique<RegFileKey>(filePath, section, std::vector<RegFileValue> {});
    case RegFileSystem::ReadResult::Read:
        break;
    }

    // Comparing the full bytes means any change on disk, including one made by Save, leads to a
    // fresh parse. The key gets its own copy of the values, so its edits don't reach the cache.
    if (lastParsed && lastParsed->FilePath == filePath && lastParsed->Section == section
        && lastParsed->Data == data) {
        lastError.clear();
        return std::make_unique<RegFileKey>(filePath, section, lastParsed->Values);
    }
    std::optional<std::vector<RegFileValue>> values;
    if (data.size() > MaxFileSize)
        error = QStringLiteral("файл більший за %1 байтів").arg(MaxFileSize);
    else
        values = RegFileFormat::Parse(data, section, error);
    // From here a parse problem is reported through the returned key, not the store, unless
    // setting the file aside fails too.
    lastError.clear();
    if (values) {
        // Kept for a file of the usual size only: a huge one would stay in memory twice.
        if (data.size() <= 64 * 1024)
            lastParsed = Parsed { filePath, section, data, *values };
        else
            lastParsed.reset();
        return std::make_unique<RegFileKey>(filePath, section, std::move(*values));
    }

    // Unreadable: move it out of the way, so that the settings start anew and it is not lost.
    const QString problem = error;
    // This call can overwrite error, which is why the reading fault was copied to problem first.
    const auto keptAside = RegFileSystem::MoveAside(filePath, error);
    if (!keptAside) {
        lastError = QStringLiteral("файл налаштувань %1 не читається (%2) і його не вдалося відкласти: %3")
                        .arg(filePath, problem, error);
        return nullptr;
    }
    return std::make_unique<RegFileKey>(filePath, section, std::vector<RegFileValue> {}, *keptAside, problem);
}

std::unique_ptr<RegistryStore> CreateUserRegistryStore()
{
    return std::make_unique<RegFileStore>();
}
