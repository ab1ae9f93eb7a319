/*
 * Tests reading private keys from files: which containers open, what is reported about the owner,
 * when a key counts as ready and when a repeated read may skip decoding. The library's answers are
 * compared with the openssl command, which makes some of the containers and prints the serial
 * numbers expected here. A read key lasts until a read fails or the library stops, while the owner
 * record has its own lifetime and is released by a separate call. One test covers the password
 * tags by themselves, without the library.
 */
#include "LibraryFixture.h"
#include "platform/eusign/PasswordTagger.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace eusigntest;

namespace {

// Both the EC and the RSA certificate must carry this owner and organization, as the table of key
// files below checks them for every case.
constexpr char Owner[] = "Шевченко Тарас Григорович";
constexpr char Organization[] = "ТОВ \"Демонстраційна компанія\"";

// The serial number as the openssl command prints it ("serial=5A6E...").
std::string OpensslSerial(const std::string& CertificatePem, const fs::path& Folder)
{
    // The serial goes to a file of its own, apart from the log, so its first line holds nothing
    // else. If openssl fails, the text returned matches no serial and the caller's comparison
    // fails.
    const fs::path output = Folder / "serial.txt";
    if (!RunCommand("openssl x509 -noout -serial -in '" + CertificatePem + "' -out '" + output.string() + "'",
            Folder / "openssl.log"))
        return "(openssl failed)";
    std::ifstream in(output);
    std::string line;
    std::getline(in, line);
    // For "serial=5A6E" the sign is at 6, so the text from 7 on is "5A6E". Without a sign, npos +
    // 1 wraps to 0 and the whole line comes back.
    return line.substr(line.find('=') + 1);
}

std::string Quoted(const std::string& Text)
{
    return "'" + Text + "'";
}

} // namespace

using KeyReadingTest = LibraryTest;

TEST_F(KeyReadingTest, ReadsKeyFilesAndDescribesTheirOwner)
{
    const fs::path folder = NewFolder("owner");
    // Any file name will do, Cyrillic letters and blanks included (handed over as 8-bit text).
    const fs::path renamed = folder / "Ключі" / "мій ключ.key";
    fs::create_directories(renamed.parent_path());
    fs::copy_file(Pki().Ec.Pkcs12, renamed);
    struct Case {
        const char* name;
        std::string path;
        const KeyFiles& key;
    };
    const Case cases[] = {
        { "EC PKCS#12", Pki().Ec.Pkcs12, Pki().Ec },
        { "RSA PKCS#12", Pki().Rsa.Pkcs12, Pki().Rsa },
        { "PKCS#12 under another name", renamed.string(), Pki().Ec },
        { "PEM with encrypted PKCS#8 key and certificate", Pki().Rsa.CombinedPem, Pki().Rsa },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is filled anew by each case, so the texts of the previous one are released
        // first.
        library.EUFreeCertOwnerInfo(&owner);
        // The second read in the message runs only if the first one failed, to put its code into
        // words.
        ASSERT_EQ(ReadKeyFile(c.path, Pki().Password), 0) << Description(ReadKeyFile(c.path, Pki().Password));
        EXPECT_EQ(library.EUIsPrivateKeyReaded(), 1);
        EXPECT_NE(owner.Filled, 0);
        EXPECT_EQ(Text(owner.Serial), OpensslSerial(c.key.CertificatePem, folder));
        EXPECT_EQ(Text(owner.OwnerName), Owner);
        EXPECT_EQ(Text(owner.OwnerOrganization), Organization);
    }
}

TEST_F(KeyReadingTest, OpensPkcs12FilesMadeByOpensslWithTheirPasswordOnly)
{
    struct Case {
        const char* name;
        // Passed both when exporting and when inspecting, because openssl needs -legacy to read
        // the old algorithms as well as to write them.
        const char* exportOptions;
        const char* protection; // what `openssl pkcs12 -info` must report, so the case tests what it says
    };
    const Case cases[] = {
        { "current defaults", "", "AES-256-CBC" },
        { "legacy", "-legacy", "pbeWithSHA1And3-KeyTripleDES-CBC" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = NewFolder("openssl-pkcs12");
        const std::string file = (folder / "exported.pfx").string();
        const fs::path log = folder / "openssl.log";
        // The container gets a password different from that of the PEM key it is made from, so
        // opening it with secret-1 shows that the container's own password counts.
        ASSERT_TRUE(RunCommand(std::string("openssl pkcs12 -export ") + c.exportOptions + " -inkey "
                + Quoted(Pki().Ec.KeyPem) + " -passin " + Quoted("pass:" + Pki().Password) + " -in "
                + Quoted(Pki().Ec.CertificatePem) + " -certfile " + Quoted(Pki().CaPem)
                + " -passout pass:secret-1 -out " + Quoted(file),
            log));
        ASSERT_TRUE(RunCommand(std::string("openssl pkcs12 -info -noout ") + c.exportOptions + " -in "
                + Quoted(file) + " -passin pass:secret-1",
            log));
        // The log now has the report of the second command. If openssl changed its defaults, this
        // check would fail instead of leaving two cases that test the same protection.
        std::stringstream info;
        info << std::ifstream(log).rdbuf();
        EXPECT_NE(info.str().find(c.protection), std::string::npos) << info.str();

        EXPECT_EQ(ReadKeyFile(file, "secret-1"), 0);
        EXPECT_EQ(Text(owner.OwnerName), Owner);
        // The right password has just made a key ready, so the wrong one has to drop it and not
        // merely return an error.
        EXPECT_EQ(ReadKeyFile(file, "secret-2"), LibraryCode::BadPassword);
        EXPECT_EQ(library.EUIsPrivateKeyReaded(), 0) << "a failed read leaves no key ready";
    }
}

TEST_F(KeyReadingTest, KeyIsOnlyReadyWhileTheLibraryRuns)
{
    // Needs an object of its own, because it looks at the state before the first EUInitialize.
    EuSignLibrary fresh;
    EXPECT_EQ(fresh.EUIsInitialized(), 0);
    EXPECT_EQ(fresh.EUReadPrivateKeyFile(Pki().Ec.Pkcs12.c_str(), Cp(Pki().Password).c_str(), &owner),
        EuSignLibrary::NotInitialized);
    ASSERT_EQ(fresh.EUInitialize(), 0);
    EXPECT_EQ(fresh.EUInitialize(), 0) << "starting twice is harmless";
    ASSERT_EQ(fresh.EUReadPrivateKeyFile(Pki().Ec.Pkcs12.c_str(), Cp(Pki().Password).c_str(), &owner), 0);
    EXPECT_EQ(fresh.EUIsPrivateKeyReaded(), 1);
    fresh.EUFinalize();
    EXPECT_EQ(fresh.EUIsInitialized(), 0);
    EXPECT_EQ(fresh.EUIsPrivateKeyReaded(), 0);
    // The owner's texts outlive the stop until the record is freed.
    EXPECT_EQ(Text(owner.OwnerName), Owner);
    // Releasing the record has to work on a stopped library too; it clears Filled and sets the
    // pointers back to null.
    fresh.EUFreeCertOwnerInfo(&owner);
    EXPECT_EQ(owner.Filled, 0);
    EXPECT_EQ(owner.OwnerName, nullptr);
}

TEST(PasswordTaggerTest, TagsTheSamePasswordAlikeAndAnyOtherDifferently)
{
    eusign::PasswordTagger tagger;
    const auto tag = tagger.Tag("пароль");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tagger.Tag("пароль"), tag);
    // Near misses: a trailing blank, no text at all, an added zero byte and a capital letter. The
    // six Cyrillic letters take 12 bytes in UTF-8, so a length of 13 includes the zero, which a
    // plain C string would lose.
    for (const std::string_view other : { std::string_view("пароль "), std::string_view(""),
             std::string_view("пароль\0", 13), std::string_view("Пароль") })
        EXPECT_NE(tagger.Tag(other), tag);
    // A password longer than a hash block is tagged whole.
    EXPECT_NE(tagger.Tag(std::string(100, 'a')), tagger.Tag(std::string(99, 'a')));
    // Tags can be compared only between two calls of Forget: the same password gives another tag
    // afterwards.
    tagger.Forget();
    EXPECT_NE(tagger.Tag("пароль"), tag) << "a new key after Forget";
}

TEST_F(KeyReadingTest, ReadOfTheSameUnchangedFileWithTheSamePasswordReusesTheKey)
{
    // A private copy, because the test touches, replaces and deletes the file.
    const fs::path file = NewFolder("shortcut") / "Key-6.dat";
    fs::copy_file(Pki().Ec.Pkcs12, file);
    const std::string path = file.string();
    const std::string password = Pki().Password;

    ASSERT_EQ(ReadKeyFile(path, password), 0);
    // FullKeyReads tells a decoded read from a shortcut, which look alike from their return codes.
    // The expected counts below build on each other, so a read added in between shifts all the
    // later ones.
    EXPECT_EQ(library.FullKeyReads(), 1u);
    library.EUFreeCertOwnerInfo(&owner);
    ASSERT_EQ(ReadKeyFile(path, password), 0);
    EXPECT_EQ(library.FullKeyReads(), 1u) << "same file, same password: no decoding";
    EXPECT_EQ(Text(owner.OwnerName), Owner) << "the record is filled on the shortcut too";

    // A failed attempt counts as a full read and also costs the kept key, which is why the right
    // password needs another one, giving 2 and then 3.
    EXPECT_EQ(ReadKeyFile(path, "інший пароль"), LibraryCode::BadPassword);
    EXPECT_EQ(library.FullKeyReads(), 2u) << "another password reads the file";
    ASSERT_EQ(ReadKeyFile(path, password), 0);
    EXPECT_EQ(library.FullKeyReads(), 3u) << "the failed read dropped the key";

    // Content and size stay the same; the time alone must be enough to end the shortcut. Five
    // seconds is a step that even coarse file times can show.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    ASSERT_EQ(ReadKeyFile(path, password), 0);
    EXPECT_EQ(library.FullKeyReads(), 4u) << "a touched file reads in full";

    fs::copy_file(Pki().Rsa.Pkcs12, file, fs::copy_options::overwrite_existing);
    ASSERT_EQ(ReadKeyFile(path, password), 0);
    EXPECT_EQ(library.FullKeyReads(), 5u) << "a replaced file reads in full";
    // The serial proves that the owner now comes from the RSA file and not from the EC key kept
    // before.
    EXPECT_EQ(Text(owner.Serial), OpensslSerial(Pki().Rsa.CertificatePem, file.parent_path()));

    // The same path and password were just read successfully, so this shows that the file is
    // looked at before a kept key is used.
    fs::remove(file);
    EXPECT_EQ(ReadKeyFile(path, password), LibraryCode::KeyFileNotFound) << "a removed file is not served";
    fs::copy_file(Pki().Rsa.Pkcs12, file);

    ASSERT_EQ(ReadKeyFile(path, password), 0);
    library.EUFinalize();
    ASSERT_EQ(library.EUInitialize(), 0);
    ASSERT_EQ(ReadKeyFile(path, password), 0);
    // Five reads so far, one for the restored file and one after the restart make 7; the attempt
    // on the missing file adds none.
    EXPECT_EQ(library.FullKeyReads(), 7u) << "the stop drops the kept key";
}
