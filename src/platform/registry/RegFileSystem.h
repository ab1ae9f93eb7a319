#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The file operations of the settings file: private folders, whole-file reads, atomic replacement
// and keeping an unreadable file aside.
namespace RegFileSystem {

// Creates Folder and any missing parents (new ones with mode 0700), then gives Folder itself mode
// 0700. False, with Error, when that fails.
bool MakePrivateFolder(const QString& Folder, QString& Error);

enum class ReadResult { Read, Missing, Failed };

// Reads a regular file whole. A file larger than MaxSize is read up to MaxSize + 1 bytes.
ReadResult ReadWholeFile(const QString& Path, qsizetype MaxSize, QByteArray& Data, QString& Error);

// Replaces Path with Data, mode 0600: a temporary file in the same folder is written and flushed
// to disk, renamed over Path, and the folder is flushed. On failure Path is left as it was and the
// temporary file is removed. The temporary file ("." + file name + "." + six characters) is held
// locked (flock) until it has been renamed. When Path is a symbolic link, the file it leads to
// (through any further links) is replaced that way and the link stays; when that file cannot be
// written, the link is left as it is and Error says so.
bool WriteFileAtomically(const QString& Path, const QByteArray& Data, QString& Error);

// The start of the names of Path's temporary files.
QString TemporaryPrefix(const QString& Path);

// Removes the temporary files of Path (of the file it leads to, when it is a symbolic link) that a
// write left behind when its process was killed: those that no running write holds locked. Links, pipes and
// other users' files are left alone. How many were removed.
int RemoveStaleTemporaries(const QString& Path);

// Renames Path to a new name beside it ("<name>.unreadable-<date>-<time>", with "-2", "-3", ...
// when that is taken), never replacing an existing file. The new path, or null with Error.
std::optional<QString> MoveAside(const QString& Path, QString& Error);

} // namespace RegFileSystem
