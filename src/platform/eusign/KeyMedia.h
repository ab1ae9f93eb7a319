#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Key media: a media type is a kind of drive, a device is one drive, and the key is a key file in
// the drive's root folder. Names and paths here are UTF-8.
namespace eusign {

struct MediaDevice {
    std::string Name; // the mount point, or the folder's name for media from a folder
    std::string RootFolder;
};

struct MediaType {
    std::string Name;
    std::vector<MediaDevice> Devices;
};

using MediaList = std::vector<MediaType>;

// The environment variable naming a folder that replaces drive discovery (tests, demos).
inline constexpr char KeyMediaVariable[] = "QUILLMARK_KEY_MEDIA";

// The drive types: floppy, USB flash or removable disk, CD/DVD, hard disk.
inline constexpr std::size_t DriveTypeCount = 4;

// The media of this machine: from the folder named by QUILLMARK_KEY_MEDIA when it is set,
// otherwise from the mounted drives. At least the four drive types, always.
MediaList DiscoverKeyMedia();

// Each sub-folder of Folder, sorted by name, is a type, and each sub-folder of a type a device.
// The types stand for the drive types in their order; a folder of fewer than four types gets the
// missing drive types, without devices.
MediaList MediaFromFolder(const std::string& Folder);

// The drives among the mounts (the text of /proc/self/mounts), sorted into the types, in this
// order: 0 floppy, 1 USB flash or other removable disk, 2 CD/DVD, 3 hard disk. Only mounts of
// block devices on folders count; loop and RAM disks do not. The kind of a drive comes from
// sysfs: the disk a partition belongs to, its "removable" flag and whether it hangs on a USB
// bus. Device nodes, mount points and /sys are looked up under Root ("/" on a live system).
// Within a type, devices are sorted by mount point.
MediaList MediaFromMounts(std::string_view MountsText, const std::string& Root);

// The key file in a device's root folder: "Key-6.dat" (letter case ignored) when there is one,
// otherwise the single file whose name ends in ".dat", ".pfx", ".p12" or ".pem" (letter case
// ignored). Empty when there is none, or several and no "Key-6.dat" among them.
std::string FindKeyFile(const std::string& RootFolder);

} // namespace eusign
