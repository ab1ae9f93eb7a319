/*
 * Tests how key media are listed and how a key is found on one of them. Most tests go through the
 * library's own calls, with an environment variable pointing at a temporary folder whose
 * subfolders are media types and whose second level holds the devices. Types and devices are
 * addressed by their position in a list sorted by name, so the folder names chosen here decide the
 * indexes that are checked. The last test skips the library object and hands a made-up mount table
 * and sysfs tree straight to the discovery function.
 */
#include "LibraryFixture.h"

#include "platform/eusign/KeyMedia.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using namespace eusigntest;

namespace {

// Points QUILLMARK_KEY_MEDIA at a folder for one test.
class KeyMediaTest : public LibraryTest {
protected:
    // The last argument of setenv replaces a value inherited from the surroundings, so the tests
    // do not depend on the machine's own setting.
    void SetUp() override
    {
        LibraryTest::SetUp();
        media = NewFolder("media");
        ::setenv("QUILLMARK_KEY_MEDIA", media.c_str(), 1);
    }
    // The environment belongs to the whole process, so the variable has to go before another test
    // in the same run looks for media.
    void TearDown() override
    {
        ::unsetenv("QUILLMARK_KEY_MEDIA");
        LibraryTest::TearDown();
    }

    // Makes both levels at once: Device("type", "device-10") gives media/type/device-10. A folder
    // that already exists is fine, so several devices can share a type.
    fs::path Device(const std::string& Type, const std::string& Name)
    {
        const fs::path folder = media / Type / Name;
        fs::create_directories(folder);
        return folder;
    }

    fs::path media;
};

// Returns the name as UTF-8 and the result code through Code. The buffer starts zeroed, so the
// name is an empty string if the call writes nothing. Callers check Code in a separate statement,
// because the arguments of one EXPECT_EQ have no fixed order of evaluation.
std::string TypeName(EuSignLibrary& Library, std::uint32_t Type, int& Code)
{
    char name[KeyMediaNameBufferSize] = {};
    Code = Library.EUEnumKeyMediaTypes(Type, name);
    return cp1251::ToUtf8(name);
}

// Works like TypeName; Device counts from 0 within its type.
std::string DeviceName(EuSignLibrary& Library, std::uint32_t Type, std::uint32_t Device, int& Code)
{
    char name[KeyMediaNameBufferSize] = {};
    Code = Library.EUEnumKeyMediaDevices(Type, Device, name);
    return cp1251::ToUtf8(name);
}

} // namespace

TEST_F(KeyMediaTest, EnumeratesTheFolderTypesAndDevicesSortedByName)
{
    // Made in reverse order, so the expected order can't come from the order of creation.
    Device("2 Флешки", "Б-друга");
    Device("2 Флешки", "А-перша");
    fs::create_directories(media / "1 Порожній");
    // Neither a folder whose name starts with a dot nor a plain file counts as a type. If either
    // did, the type indexes checked below would shift.
    fs::create_directories(media / ".hidden" / "device");
    WriteText(media / "not-a-type.txt", "");

    // Starts at -1, so that a 0 seen later must have been written by the call.
    int code = -1;
    EXPECT_EQ(TypeName(library, 0, code), "1 Порожній");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(TypeName(library, 1, code), "2 Флешки");
    EXPECT_EQ(code, 0);
    // The folder's types stand for the drive types; the missing ones come without devices, and
    // the tokens are type 4 after them.
    EXPECT_EQ(TypeName(library, 2, code), "CD/DVD-диск");
    EXPECT_EQ(TypeName(library, 3, code), "Жорсткий диск");
    // The filled-in type exists but is empty, so the answer is NoKeyOnMedium; NoSuchMediaType is
    // kept for an index past the token type, such as 5.
    DeviceName(library, 3, 0, code);
    EXPECT_EQ(code, LibraryCode::NoKeyOnMedium);
    EXPECT_EQ(TypeName(library, 4, code), "Токен PKCS#11");
    TypeName(library, 5, code);
    EXPECT_EQ(code, EuSignLibrary::NoSuchMediaType);

    DeviceName(library, 0, 0, code);
    EXPECT_EQ(code, LibraryCode::NoKeyOnMedium) << "a type without devices";
    EXPECT_EQ(DeviceName(library, 1, 0, code), "А-перша");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(DeviceName(library, 1, 1, code), "Б-друга");
    // An index past the last device gives the same code as a type with no devices, so a caller can
    // count up until NoKeyOnMedium.
    DeviceName(library, 1, 2, code);
    EXPECT_EQ(code, LibraryCode::NoKeyOnMedium);

    library.EUFinalize();
    TypeName(library, 0, code);
    EXPECT_EQ(code, EuSignLibrary::NotInitialized) << "the list needs a running library";
}

TEST_F(KeyMediaTest, ReadsTheKeyFileInTheDeviceRootFolder)
{
    const auto copy = [](const std::string& From, const fs::path& To) { fs::copy_file(From, To); };
    // Each case fills a fresh device folder and names the code that reading from that device must
    // return.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> fill;
        int code;
    };
    // The cases pin down the choice of file: Key-6.dat in any letter case wins, even beside
    // another key file; without it a single key file is taken; two candidates or none give
    // NoKeyOnMedium. Only files directly in the device folder count. A Key-6.dat that can't be
    // decoded is reported as BadPassword.
    const Case cases[] = {
        { "Key-6.dat", [&](const fs::path& d) { copy(Pki().Ec.Pkcs12, d / "Key-6.dat"); }, 0 },
        { "Key-6.dat in another letter case",
            [&](const fs::path& d) { copy(Pki().Ec.Pkcs12, d / "KEY-6.DAT"); }, 0 },
        { "the single key file", [&](const fs::path& d) { copy(Pki().Ec.Pkcs12, d / "signer.PFX"); }, 0 },
        { "Key-6.dat beside another key file",
            [&](const fs::path& d) {
                copy(Pki().Ec.Pkcs12, d / "Key-6.dat");
                WriteText(d / "old.pem", "garbage");
            },
            0 },
        { "two key files, neither Key-6.dat",
            [&](const fs::path& d) {
                copy(Pki().Ec.Pkcs12, d / "a.p12");
                copy(Pki().Ec.Pkcs12, d / "b.p12");
            },
            LibraryCode::NoKeyOnMedium },
        { "no key file", [&](const fs::path& d) { WriteText(d / "notes.txt", "hello"); },
            LibraryCode::NoKeyOnMedium },
        { "key file below the root folder",
            [&](const fs::path& d) {
                fs::create_directories(d / "keys");
                copy(Pki().Ec.Pkcs12, d / "keys" / "Key-6.dat");
            },
            LibraryCode::NoKeyOnMedium },
        { "Key-6.dat that is a folder", [&](const fs::path& d) { fs::create_directories(d / "Key-6.dat"); },
            LibraryCode::NoKeyOnMedium },
        { "Key-6.dat that is no key", [&](const fs::path& d) { WriteText(d / "Key-6.dat", "garbage"); },
            LibraryCode::BadPassword },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier device folders stay in place, so each new one must sort last for its position to
        // equal the case index. Starting at 10 keeps the numbers at two digits: case 0 is
        // device-10, case 8 is device-18. Counting from 0 would break with an eleventh case, as
        // device-10 sorts before device-2.
        c.fill(Device("type", "device-" + std::to_string(10 + index)));
        EXPECT_EQ(ReadFromMedium(0, static_cast<std::uint32_t>(index), Pki().Password), c.code);
        // A failed read must also drop the key an earlier case left ready, as when the two-file
        // case follows a successful one.
        EXPECT_EQ(library.EUIsPrivateKeyReaded(), c.code == 0 ? 1 : 0);
        ++index;
    }
    // After the loop the index equals the number of devices, one past the last.
    EXPECT_EQ(
        ReadFromMedium(0, static_cast<std::uint32_t>(index), Pki().Password), LibraryCode::NoKeyOnMedium)
        << "no such device";
    EXPECT_EQ(ReadFromMedium(1, 0, Pki().Password), LibraryCode::NoKeyOnMedium) << "no such type";
}

TEST_F(KeyMediaTest, PasswordFillingTheWholeRecordFieldIsReadWhole)
{
    // 65 password bytes leave no room for a terminating zero in the record.
    const std::string password(65, 'p');
    const fs::path device = Device("type", "device");
    // The container is exported anew, because the shared key files are protected with a different
    // password.
    demokey::WriteFile((device / "Key-6.dat").string(),
        demokey::ExportPkcs12(Pki().Ec.Issued, Pki().Ca.Certificate.get(), password));
    EXPECT_EQ(ReadFromMedium(0, 0, password), 0);
    // The first 64 bytes alone must fail; this proves that the last byte matters and that the read
    // above really used all 65.
    EXPECT_EQ(ReadFromMedium(0, 0, password.substr(0, 64)), LibraryCode::BadPassword);
}

// Drive discovery from the mount table, against a sysfs made up in a temporary folder.
TEST(KeyMediaDiscovery, SortsMountedDrivesIntoTheFourTypes)
{
    // The discovery function gets this folder as its root, so the paths in the mount table are
    // looked up below it and the real devices of the machine play no part.
    const fs::path root = NewFolder("sysroot");
    const auto folder = [&](const std::string& Path) { fs::create_directories(root / Path); };
    const auto file = [&](const std::string& Path, const std::string& Text) {
        fs::create_directories((root / Path).parent_path());
        WriteText(root / Path, Text);
    };
    // Imitates sysfs, where the entries in sys/block and sys/class/block are links to the device
    // folders. Following such a link is what reveals a usb part in the path.
    const auto link = [&](const std::string& Target, const std::string& Path) {
        fs::create_directories((root / Path).parent_path());
        fs::create_directory_symlink(root / Target, root / Path);
    };
    // sdb: a removable flash drive; sdc: a USB hard disk that says it is fixed; nvme: the system disk.
    const std::string pci = "sys/devices/pci0000:00/";
    folder(pci + "usb1/1-1/host6/block/sdb/sdb1");
    file(pci + "usb1/1-1/host6/block/sdb/removable", "1\n");
    // The removable flag sits in the disk's folder, not the partition's. For sdb1 the way is
    // sys/class/block/sdb1, then .../sdb/sdb1, then its parent .../sdb, whose flag is 1.
    file(pci + "usb1/1-1/host6/block/sdb/sdb1/partition", "1\n");
    folder(pci + "usb2/2-1/host7/block/sdc/sdc1");
    file(pci + "usb2/2-1/host7/block/sdc/removable", "0\n");
    file(pci + "usb2/2-1/host7/block/sdc/sdc1/partition", "1\n");
    folder(pci + "nvme/block/nvme0n1/nvme0n1p2");
    file(pci + "nvme/block/nvme0n1/removable", "0\n");
    file(pci + "nvme/block/nvme0n1/nvme0n1p2/partition", "2\n");
    link(pci + "usb1/1-1/host6/block/sdb", "sys/block/sdb");
    link(pci + "usb1/1-1/host6/block/sdb/sdb1", "sys/class/block/sdb1");
    link(pci + "usb2/2-1/host7/block/sdc", "sys/block/sdc");
    link(pci + "usb2/2-1/host7/block/sdc/sdc1", "sys/class/block/sdc1");
    link(pci + "nvme/block/nvme0n1", "sys/block/nvme0n1");
    link(pci + "nvme/block/nvme0n1/nvme0n1p2", "sys/class/block/nvme0n1p2");
    file("dev/sdb1", "");
    fs::create_directories(root / "dev/disk/by-uuid");
    // The link is relative, so it ends at dev/sdb1 inside the made-up root. The mount table names
    // the drive by this link, which has to be resolved before sysfs can be asked about sdb1.
    fs::create_symlink("../../sdb1", root / "dev/disk/by-uuid/1234-ABCD");
    for (const char* mountPoint : { "media/floppy", "media/user/MY KEY", "media/user/backup", "media/cdrom",
             "home", "mnt/hidden", "snap/core/1" })
        folder(mountPoint);
    // A mount point that is a file, as bind mounts can make; it can't serve as a root folder and
    // must not be listed.
    file("etc/hosts", "");

    // Here \040 is the mount table's octal escape for a blank (octal 40 is 32). The made-up sysfs
    // has no entry for fd0 or sr0, yet they must land in types 0 and 2. The loop device, the file
    // /etc/hosts and the file systems without a drive are left out. So is sdc1 at /mnt/hidden,
    // because the later tmpfs covers it.
    const std::string mounts = "proc /proc proc rw 0 0\n"
                               "/dev/nvme0n1p2 / ext4 rw 0 0\n"
                               "/dev/nvme0n1p2 /home ext4 rw 0 0\n"
                               "/dev/fd0 /media/floppy vfat rw 0 0\n"
                               "/dev/disk/by-uuid/1234-ABCD /media/user/MY\\040KEY vfat rw 0 0\n"
                               "/dev/sdc1 /media/user/backup ntfs3 rw 0 0\n"
                               "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
                               "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
                               "/dev/nvme0n1p2 /etc/hosts ext4 rw 0 0\n"
                               "/dev/sdc1 /mnt/hidden ntfs3 rw 0 0\n"
                               "tmpfs /mnt/hidden tmpfs rw 0 0\n"
                               "tmpfs /tmp tmpfs rw 0 0\n";
    const eusign::MediaList media = eusign::MediaFromMounts(mounts, root.string());

    // The outer index is the type. sdc1 stands beside the flash drive although its removable flag
    // is 0, since its path runs through usb2; the nvme partition is listed once for each usable
    // mount point.
    const std::vector<std::vector<std::string>> expected = {
        { "/media/floppy" },
        { "/media/user/MY KEY", "/media/user/backup" },
        { "/media/cdrom" },
        { "/", "/home" },
    };
    ASSERT_EQ(media.size(), 4u);
    for (std::size_t type = 0; type < media.size(); ++type) {
        std::vector<std::string> names;
        for (const eusign::MediaDevice& device : media[type].Devices)
            names.push_back(device.Name);
        EXPECT_EQ(names, expected[type]) << "type " << type << " " << media[type].Name;
    }
    // The name shows the path as the system mounts it, while RootFolder carries the root prefix
    // and so can be opened here. In both the escaped blank is decoded.
    EXPECT_EQ(media[1].Devices[0].RootFolder, (root / "media/user/MY KEY").string());
}
