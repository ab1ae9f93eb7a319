/*
 * Lists the media a key can be read from and finds the key file on one of them. The list comes
 * either from a folder tree, whose two levels stand for types and devices, or from the mount
 * table, whose block devices are sorted by kind with the help of sysfs. Both ways give at least
 * the four drive types in a fixed order, so a type's index can be passed around in place of its
 * name. File system queries report through error codes, so an unreadable folder gives a shorter or
 * empty list rather than an exception. Nothing is kept between calls.
 */
#include "platform/eusign/KeyMedia.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace eusign {

namespace {

// The values from 0 up are indexes into TypeNames and into the media list, so the two orders must
// change together. NotADrive has to be filtered out before a kind is used as an index.
enum MediaKind { Floppy = 0, Removable = 1, OpticalDisc = 2, HardDisk = 3, NotADrive = -1 };

const std::array<const char*, DriveTypeCount> TypeNames
    = { "Дискета", "USB-флешка, знімний диск", "CD/DVD-диск", "Жорсткий диск" };

std::string Lower(std::string Text)
{
    // Only ASCII letters change; the bytes of other UTF-8 characters pass through untouched,
    // whatever the locale.
    for (char& c : Text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return Text;
}

bool StartsWith(std::string_view Text, std::string_view Prefix)
{
    // substr stops at the end of Text, so a Text shorter than Prefix simply compares unequal.
    return Text.substr(0, Prefix.size()) == Prefix;
}

// Sub-folders of Folder (symbolic links to folders included), sorted by name, hidden ones left out.
std::vector<fs::path> SubFolders(const fs::path& Folder)
{
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(Folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // An error from is_directory, say for a dangling link, does not end the loop: increment
        // overwrites it before the condition is tested again.
        if (!name.empty() && name[0] != '.' && it->is_directory(error))
            folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

// Mount table fields write blanks, tabs, line breaks and backslashes as octal escapes.
std::string UnescapeMountField(std::string_view Field)
{
    const auto octal = [&](std::size_t k) { return Field[k] >= '0' && Field[k] <= '7'; };
    std::string text;
    for (std::size_t i = 0; i < Field.size(); ++i) {
        // The backslash must be followed by three octal digits, otherwise it is copied as it
        // stands. For "\040" the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank, and i skips the three
        // digits.
        if (Field[i] == '\\' && i + 3 < Field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text += static_cast<char>(
                (Field[i + 1] - '0') * 64 + (Field[i + 2] - '0') * 8 + (Field[i + 3] - '0'));
            i += 3;
        } else {
            text += Field[i];
        }
    }
    return text;
}

std::string ReadFirstLine(const fs::path& File)
{
    // A file that cannot be opened gives an empty line, so a missing "removable" flag reads as not
    // removable.
    std::ifstream in(File);
    std::string line;
    std::getline(in, line);
    return line;
}

// The kind of drive that holds the block device DeviceName ("sdb1", "sr0", ...).
MediaKind KindOfDevice(const std::string& DeviceName, const std::string& FileSystem, const fs::path& Sys)
{
    std::error_code error;
    std::string disk = DeviceName;
    // A partition's sysfs folder sits inside its disk's folder.
    const fs::path classEntry = Sys / "class" / "block" / DeviceName;
    if (fs::exists(classEntry / "partition", error)) {
        // For sdb1 the resolved path ends in ".../block/sdb/sdb1", so its parent folder names the
        // disk, sdb. A whole disk has no "partition" entry and keeps its own name.
        const fs::path real = fs::canonical(classEntry, error);
        if (!error)
            disk = real.parent_path().filename().string();
    }
    // This test must come before the one on file systems: a disc image mounted through a loop
    // device is iso9660 as well, and would otherwise count as an optical disc.
    if (StartsWith(disk, "loop") || StartsWith(disk, "ram") || StartsWith(disk, "zram"))
        return NotADrive;
    if (StartsWith(disk, "fd"))
        return Floppy;
    if (StartsWith(disk, "sr") || FileSystem == "iso9660" || FileSystem == "udf")
        return OpticalDisc;
    const fs::path diskFolder = Sys / "block" / disk;
    if (ReadFirstLine(diskFolder / "removable") == "1" || StartsWith(disk, "mmcblk"))
        return Removable;
    // The resolved sysfs path runs through the buses the disk hangs on, so a USB disk has a part
    // such as "/usb2" in it.
    const fs::path real = fs::canonical(diskFolder, error);
    if (!error && real.string().find("/usb") != std::string::npos)
        return Removable; // a USB hard disk is carried about like a flash drive
    return HardDisk;
}

MediaList EmptyTypes()
{
    MediaList media;
    for (const char* name : TypeNames)
        media.push_back(MediaType { name, {} });
    return media;
}

} // namespace

MediaList DiscoverKeyMedia()
{
    const char* folder = std::getenv(KeyMediaVariable);
    // A variable that is set but empty counts as unset.
    if (folder != nullptr && *folder != '\0')
        return MediaFromFolder(folder);
    std::ifstream mounts("/proc/self/mounts");
    std::stringstream text;
    // Copies to the end of the stream instead of asking for a size, since files under /proc report
    // none. If the table cannot be read, the text stays empty and the result is the four types
    // without devices.
    text << mounts.rdbuf();
    return MediaFromMounts(text.str(), "/");
}

MediaList MediaFromFolder(const std::string& Folder)
{
    MediaList media;
    for (const fs::path& typeFolder : SubFolders(Folder)) {
        MediaType type { typeFolder.filename().string(), {} };
        for (const fs::path& deviceFolder : SubFolders(typeFolder))
            type.Devices.push_back(MediaDevice { deviceFolder.filename().string(), deviceFolder.string() });
        media.push_back(std::move(type));
    }
    const MediaList drives = EmptyTypes();
    // With two type folders, t runs over 2 and 3 and adds the CD/DVD and hard disk types. More
    // than four folders are all kept, and nothing is added.
    for (std::size_t t = media.size(); t < drives.size(); ++t)
        media.push_back(drives[t]);
    return media;
}

MediaList MediaFromMounts(std::string_view MountsText, const std::string& Root)
{
    const fs::path root(Root);
    const fs::path sys = root / "sys";
    // Later mounts on the same mount point hide the earlier ones.
    std::map<std::string, MediaKind> byMountPoint;
    std::istringstream lines { std::string(MountsText) };
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint, fileSystem;
        // The fields are split at blanks while these are still escaped; unescaping first would
        // tear a mount point with a blank in its name apart.
        if (!(fields >> device >> mountPoint >> fileSystem))
            continue;
        device = UnescapeMountField(device);
        mountPoint = UnescapeMountField(mountPoint);
        if (!StartsWith(device, "/dev/")) {
            // Whatever is mounted here covers an earlier drive on the same mount point, so that
            // drive must leave the list.
            byMountPoint.erase(mountPoint);
            continue; // proc, tmpfs, overlay, network shares: no drive of ours
        }
        std::error_code error;
        // Bind mounts of single files (containers do that) are no drives.
        if (!fs::is_directory(root / fs::path(mountPoint).relative_path(), error)) {
            byMountPoint.erase(mountPoint);
            continue;
        }
        // /dev/disk/by-uuid/... and /dev/mapper/... are links to the real device node.
        const fs::path real = fs::canonical(root / fs::path(device).relative_path(), error);
        // If the device node cannot be resolved, the last part of the name in the mount table has
        // to do.
        const std::string name = (error ? fs::path(device) : real).filename().string();
        byMountPoint[mountPoint] = KindOfDevice(name, fileSystem, sys);
    }
    MediaList media = EmptyTypes();
    // The map iterates in the order of its keys, which gives the devices of each type their order
    // by mount point. A device is shown under its plain mount point, while its folder is the one
    // under Root.
    for (const auto& [mountPoint, kind] : byMountPoint)
        if (kind != NotADrive)
            media[static_cast<std::size_t>(kind)].Devices.push_back(
                MediaDevice { mountPoint, (root / fs::path(mountPoint).relative_path()).string() });
    return media;
}

std::string FindKeyFile(const std::string& RootFolder)
{
    std::vector<fs::path> named; // Key-6.dat in any letter case
    std::vector<fs::path> candidates;
    std::error_code error;
    for (fs::directory_iterator it(RootFolder, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from error, so that an entry whose type cannot be told is skipped without
        // ending the loop.
        std::error_code typeError;
        if (!it->is_regular_file(typeError))
            continue;
        const std::string name = Lower(it->path().filename().string());
        const std::string extension = Lower(it->path().extension().string());
        if (name == "key-6.dat")
            named.push_back(it->path());
        else if (extension == ".dat" || extension == ".pfx" || extension == ".p12" || extension == ".pem")
            candidates.push_back(it->path());
    }
    if (!named.empty()) {
        // Several only on a file system that tells letter case apart; the exact name goes first.
        std::sort(named.begin(), named.end());
        // Without the exact name, the first in byte order is taken: capitals sort before small
        // letters, so "KEY-6.DAT" goes before "key-6.dat".
        const auto exact = std::find_if(
            named.begin(), named.end(), [](const fs::path& p) { return p.filename() == "Key-6.dat"; });
        return (exact != named.end() ? *exact : named.front()).string();
    }
    return candidates.size() == 1 ? candidates.front().string() : std::string();
}

} // namespace eusign
