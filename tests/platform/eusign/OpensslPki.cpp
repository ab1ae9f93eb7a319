/*
 * Produces PKI material for tests in two ways: shell commands run through RunOpenssl, and direct
 * OpenSSL calls on DER held in memory. An OpensslCa keeps its state on disk: WriteConfig lays down
 * the configuration and database, the constructors then put ca.pem and ca.key beside them, and
 * Issue, Revoke and Crl read or change that database. Inputs and outputs of the commands pass
 * through numbered files from Unique, so one call's files do not overwrite another's.
 * InProcessAuthority answers time-stamp queries without a process or files, with one mutex
 * guarding its responder and clock offset.
 */
#include "OpensslPki.h"

#include "EuSignTestSupport.h"
#include "platform/eusign/OpenSslHandles.h"

#include <openssl/pem.h>
#include <openssl/ts.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace eusigntest {

namespace {

using TstInfoPtr = eusign::OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
using Pkcs7Ptr = eusign::OpenSslPtr<PKCS7, PKCS7_free>;

// A file that cannot be opened gives an empty string, not an exception, so RunOpenssl can still
// report the command line when there is no log to read.
std::string FileText(const fs::path& Path)
{
    std::stringstream text;
    text << std::ifstream(Path).rdbuf();
    return text.str();
}

eusign::CmsPtr Decode(const Bytes& Der)
{
    // d2i moves the pointer it is given past what it has read, so it gets a copy of the pointer.
    // Bytes left over after the structure are not looked at.
    const unsigned char* cursor = Der.data();
    eusign::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(Der.size())));
    if (!cms)
        throw std::runtime_error("not a CMS structure");
    return cms;
}

// The result belongs to Cms and must not be freed or used after it. OpenSSL gives null for index 0
// of an empty list, which becomes the exception here.
CMS_SignerInfo* FirstSigner(CMS_ContentInfo* Cms)
{
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(Cms), 0);
    if (signer == nullptr)
        throw std::runtime_error("no signer");
    return signer;
}

Bytes Encode(CMS_ContentInfo* Cms)
{
    Bytes der;
    if (!eusign::EncodeDer<CMS_ContentInfo>(Cms, i2d_CMS_ContentInfo, der))
        throw std::runtime_error("i2d_CMS_ContentInfo");
    return der;
}

int counter = 0;

// The number grows before use and is shared by all folders: the first call with "crl.pem" gives
// "1-crl.pem", the next with "key.p12" gives "2-key.p12".
fs::path Unique(const fs::path& Folder, const std::string& Name)
{
    return Folder / (std::to_string(++counter) + "-" + Name);
}

} // namespace

// Nothing inside is escaped, so the text must hold no single quote. It also serves for arguments
// that are no paths, such as "/CN=" with a name, where the quotes keep spaces within one argument.
std::string Quoted(const fs::path& Path)
{
    return "'" + Path.string() + "'";
}

void RunOpenssl(const std::string& CommandLine, const fs::path& Log)
{
    // Emptied first, so that the exception below does not carry the output of earlier commands
    // that used the same log.
    std::ofstream(Log, std::ios::trunc).close();
    if (!RunCommand(CommandLine, Log))
        throw std::runtime_error(CommandLine + "\n" + FileText(Log));
}

OpensslCa::OpensslCa(const fs::path& Folder, const std::string& Name)
    : folder(Folder)
{
    // Goes first: it creates the folder and sets config, which the command below names.
    WriteConfig();
    certificate = (folder / "ca.pem").string();
    // The name comes from -subj; the configuration's [dn] section is there for req to find. -nodes
    // leaves the key unencrypted, so later commands can use it without asking for a password.
    RunOpenssl("openssl req -x509 -config " + Quoted(config)
            + " -extensions root -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "
            + Quoted("/CN=" + Name) + " -keyout " + Quoted(folder / "ca.key") + " -out "
            + Quoted(certificate),
        folder / "openssl.log");
}

OpensslCa::OpensslCa(const fs::path& Folder, const Issued& Own)
    : folder(Folder)
{
    WriteConfig();
    certificate = (folder / "ca.pem").string();
    // The copies take the names that the configuration gives for the CA's certificate and key.
    // copy_file throws when the target exists, so Folder must not already hold a CA.
    fs::copy_file(Own.Certificate, certificate);
    fs::copy_file(Own.Key, folder / "ca.key");
}

// Needs folder to be set, and must run before any openssl command of this CA, since each of them
// but pkcs12 and the time-stamp query reads this configuration.
void OpensslCa::WriteConfig()
{
    fs::create_directories(folder / "issued");
    // openssl ca wants its database to exist, even when nothing has been issued yet.
    WriteText(folder / "index.txt", "");
    // openssl ca reads this as hexadecimal and counts up from it. Every CA starts at the same
    // number, so serial numbers tell certificates apart within one CA, not between two.
    WriteText(folder / "serial", "1000\n");
    WriteText(folder / "crlnumber", "1000\n");
    WriteText(folder / "tsaserial", "01\n");
    config = (folder / "openssl.cnf").string();
    const std::string dir = folder.string();
    // $dir is looked up in the section that uses it, so [this_tsa] gets the folder written out
    // again. unique_subject = no lets one name be issued repeatedly, and copy_extensions = none
    // keeps extensions in a request out of the certificate: they come from the file Issue writes.
    WriteText(config,
        "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
        "[root]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier = hash\n"
        "[ca]\ndefault_ca = this_ca\n"
        "[this_ca]\ndir = "
            + dir
            + "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/issued\nserial = $dir/serial\n"
              "crlnumber = $dir/crlnumber\ncertificate = $dir/ca.pem\nprivate_key = $dir/ca.key\n"
              "default_md = sha256\ndefault_days = 30\ndefault_crl_days = 1\npolicy = anything\n"
              "unique_subject = no\ncopy_extensions = none\n"
              "[anything]\ncommonName = supplied\n"
              "[tsa]\ndefault_tsa = this_tsa\n"
              "[this_tsa]\nserial = "
            + dir
            + "/tsaserial\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
              "digests = sha256\naccuracy = secs:1\nordering = no\ntsa_name = no\n"
              "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n");
}

// Works in two steps: req makes the key and a request, then ca signs the request and records the
// certificate in the database, where Revoke later finds it. The first call leaves cert-1.key,
// cert-1.csr and cert-1.pem, and cert-1.ext too if there are extensions.
Issued OpensslCa::Issue(const std::string& Name, const std::string& Extensions, const std::string& KeyOptions)
{
    const std::string stem = "cert-" + std::to_string(++issued);
    Issued result { (folder / (stem + ".key")).string(), (folder / (stem + ".pem")).string() };
    const fs::path request = folder / (stem + ".csr");
    const fs::path log = folder / "openssl.log";
    RunOpenssl("openssl req -new -config " + Quoted(config) + " " + KeyOptions + " -nodes -subj "
            + Quoted("/CN=" + Name) + " -keyout " + Quoted(result.Key) + " -out " + Quoted(request),
        log);
    std::string extensions;
    if (!Extensions.empty()) {
        const fs::path file = folder / (stem + ".ext");
        WriteText(file, "[extensions]\n" + Extensions + "\n");
        extensions = " -extfile " + Quoted(file) + " -extensions extensions";
    }
    // -batch answers openssl's questions, which would otherwise wait for a terminal; -notext keeps
    // the readable dump out, so the file is PEM alone.
    RunOpenssl("openssl ca -batch -notext -config " + Quoted(config) + extensions + " -in " + Quoted(request)
            + " -out " + Quoted(result.Certificate),
        log);
    return result;
}

// Marks the certificate in the database and no more. Lists made before stay as they were, so call
// Crl afterwards to get one that names it.
void OpensslCa::Revoke(const Issued& Certificate)
{
    RunOpenssl("openssl ca -config " + Quoted(config) + " -revoke " + Quoted(Certificate.Certificate),
        folder / "openssl.log");
}

// Each call writes a new file, so the paths of earlier lists keep their contents. The two dates
// are independent: an empty one adds no option and leaves that end to openssl's default, one day
// ahead for the next update.
std::string OpensslCa::Crl(const std::string& LastUpdate, const std::string& NextUpdate)
{
    const fs::path out = Unique(folder, "crl.pem");
    std::string dates;
    if (!LastUpdate.empty())
        dates += " -crl_lastupdate " + LastUpdate;
    if (!NextUpdate.empty())
        dates += " -crl_nextupdate " + NextUpdate;
    RunOpenssl("openssl ca -gencrl -config " + Quoted(config) + dates + " -out " + Quoted(out),
        folder / "openssl.log");
    return out.string();
}

Bytes OpensslCa::TimeStampToken(const Issued& Tsa, const Bytes& Data) const
{
    const fs::path data = Unique(folder, "stamped.bin");
    const fs::path query = Unique(folder, "query.tsq");
    const fs::path token = Unique(folder, "token.der");
    const fs::path log = folder / "openssl.log";
    WriteBytes(data, Data);
    // -cert asks the authority to put its certificate into the token, so that a verifier finds the
    // signer there.
    RunOpenssl("openssl ts -query -sha256 -cert -data " + Quoted(data) + " -out " + Quoted(query), log);
    // -token_out drops the status wrapper that TimeStampReply keeps, leaving the bare token that
    // WithTimeStamp and TokenTime take.
    RunOpenssl("openssl ts -reply -config " + Quoted(config) + " -queryfile " + Quoted(query) + " -signer "
            + Quoted(Tsa.Certificate) + " -inkey " + Quoted(Tsa.Key) + " -token_out -out " + Quoted(token),
        log);
    return ReadBytes(token);
}

std::string OpensslCa::Pkcs12(const Issued& Certificate, const std::string& Password)
{
    const fs::path out = Unique(folder, "key.p12");
    RunOpenssl("openssl pkcs12 -export -inkey " + Quoted(Certificate.Key) + " -in "
            + Quoted(Certificate.Certificate) + " -certfile " + Quoted(certificate) + " -passout "
            + Quoted("pass:" + Password) + " -out " + Quoted(out),
        folder / "openssl.log");
    return out.string();
}

// Query comes from the caller, so whether the token carries certificates, and which digest it
// uses, is the caller's choice. A failing command throws and leaves the query file in the folder.
Bytes OpensslCa::TimeStampReply(const Issued& Tsa, const Bytes& Query) const
{
    const fs::path query = Unique(folder, "query.tsq");
    const fs::path reply = Unique(folder, "reply.tsr");
    WriteBytes(query, Query);
    // Has a log of its own: RunOpenssl empties its log at the start, and a reply may be made for a
    // server while another command is writing openssl.log.
    RunOpenssl("openssl ts -reply -config " + Quoted(config) + " -queryfile " + Quoted(query) + " -signer "
            + Quoted(Tsa.Certificate) + " -inkey " + Quoted(Tsa.Key) + " -out " + Quoted(reply),
        folder / "ts-reply.log");
    Bytes bytes = ReadBytes(reply);
    fs::remove(query);
    fs::remove(reply);
    return bytes;
}

// The name goes to the shell unquoted, so it must be a plain word. The exit status is 0 when the
// shell finds it.
bool Installed(const std::string& Program)
{
    return std::system(("command -v " + Program + " >/dev/null 2>&1").c_str()) == 0;
}

// False can also mean that a step before the check failed, such as the import of CaFile, because
// the script stops at its first failing command. The log tells the two apart.
std::optional<bool> GpgsmVerifies(
    const fs::path& Folder, const Bytes& Der, const Bytes& Data, const std::string& CaFile)
{
    if (!Installed("gpgsm"))
        return std::nullopt;
    // A short home: gpg-agent's socket lives in it, and socket paths are short.
    char home[] = "/tmp/qm-gpgsm-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why home is a writable array and not a
    // pointer to a literal.
    if (::mkdtemp(home) == nullptr)
        throw std::runtime_error("mkdtemp");
    const fs::path data = Unique(Folder, "data.bin");
    const fs::path signature = Unique(Folder, "signature.der");
    WriteBytes(data, Data);
    WriteBytes(signature, Der);
    const fs::path script = Folder / "gpgsm-verify.sh";
    const fs::path log = Folder / "gpgsm.log";
    // The root is trusted through gpg-agent's trust list, by its fingerprint. The list is written
    // aside and moved in whole: the agent, started meanwhile, would read an empty list and keep it.
    WriteText(script,
        "set -e\nexport GNUPGHOME=\"$1\"\ngpgsm --batch --import \"$2\"\n"
        "gpgsm --with-colons --list-keys | awk -F: '/^fpr/ { print $10 \" S relax\" }' "
        "> \"$GNUPGHOME/trustlist.new\"\nmv \"$GNUPGHOME/trustlist.new\" \"$GNUPGHOME/trustlist.txt\"\n"
        "gpgsm --batch --disable-crl-checks --disable-policy-checks --verify \"$3\" \"$4\"\n");
    const std::string env = "GNUPGHOME=" + Quoted(home) + " ";
    // The order of arguments is fixed by the script: $1 the home, $2 the CA file, $3 the
    // signature, $4 the data.
    const bool verified = RunCommand("sh " + Quoted(script) + " " + Quoted(home) + " " + Quoted(CaFile) + " "
            + Quoted(signature) + " " + Quoted(data),
        log);
    // The script's export ended with its shell, so the home is named again here. The agent must
    // stop before its home is removed, or it would outlive the folder it works in.
    RunCommand(env + "gpgconf --kill all", log);
    // With an error code remove_all does not throw on a file it cannot delete, so cleaning up
    // cannot replace the verdict.
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return verified;
}

Bytes OpensslSign(const fs::path& Folder, const Issued& Signer, const Bytes& Data, const std::string& Options)
{
    const fs::path data = Unique(Folder, "data.bin");
    const fs::path signature = Unique(Folder, "signature.der");
    WriteBytes(data, Data);
    // -binary keeps openssl from turning line ends into CRLF before hashing, so the digest covers
    // exactly the bytes of Data. Options is put in unquoted and may hold several words.
    RunOpenssl("openssl cms -sign -binary -md sha256 -outform DER -in " + Quoted(data) + " -signer "
            + Quoted(Signer.Certificate) + " -inkey " + Quoted(Signer.Key) + " " + Options + " -out "
            + Quoted(signature),
        Folder / "openssl.log");
    return ReadBytes(signature);
}

// Does not throw when openssl fails: a bad signature, an untrusted chain and an unreadable CaFile
// all give false, with the reason in verify.log.
bool OpensslVerifies(const fs::path& Folder, const Bytes& Der, const Bytes& Data, const std::string& CaFile)
{
    const fs::path data = Unique(Folder, "data.bin");
    const fs::path signature = Unique(Folder, "signature.der");
    WriteBytes(data, Data);
    WriteBytes(signature, Der);
    return RunCommand("openssl cms -verify -binary -inform DER -in " + Quoted(signature) + " -content "
            + Quoted(data) + " -CAfile " + Quoted(CaFile) + " -out /dev/null",
        Folder / "verify.log");
}

Bytes SignatureValue(const Bytes& Der)
{
    const eusign::CmsPtr cms = Decode(Der);
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(FirstSigner(cms.get()));
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    // The bytes still belong to cms, so they are copied before it is freed on return.
    return Bytes(bytes, bytes + ASN1_STRING_length(value));
}

// Unsigned attributes lie outside what the signer signed, so the signature value stays valid.
// Token is not checked against Der, which lets a test attach a token made over other data.
Bytes WithTimeStamp(const Bytes& Der, const Bytes& Token)
{
    const eusign::CmsPtr cms = Decode(Der);
    // V_ASN1_SEQUENCE says that Token is already a complete DER sequence, to be stored as it is
    // and not wrapped again.
    if (CMS_unsigned_add1_attr_by_NID(FirstSigner(cms.get()), NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
            Token.data(), static_cast<int>(Token.size()))
        != 1)
        throw std::runtime_error("CMS_unsigned_add1_attr_by_NID");
    return Encode(cms.get());
}

Bytes UnsignedTimeStampToken(const Bytes& Data, std::time_t Time)
{
    using ImprintPtr = eusign::OpenSslPtr<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
    using AlgorithmPtr = eusign::OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
    using IntegerPtr = eusign::OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
    using TimePtr = eusign::OpenSslPtr<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free>;
    // The TS setters below store copies, so these handles keep their objects and free them at the
    // end, on success and on a throw alike.
    const TstInfoPtr info(TS_TST_INFO_new());
    const ImprintPtr imprint(TS_MSG_IMPRINT_new());
    const AlgorithmPtr algorithm(X509_ALGOR_new());
    const eusign::Asn1ObjectPtr policy(OBJ_txt2obj("1.2.3.4.1", 1));
    const IntegerPtr serial(ASN1_INTEGER_new());
    const TimePtr time(ASN1_GENERALIZEDTIME_set(nullptr, Time));
    // SHA-256 gives 256 bits, so 32 bytes.
    unsigned char digest[32] = {};
    if (!info || !imprint || !algorithm || !policy || !serial || !time
        || EVP_Digest(Data.data(), Data.size(), digest, nullptr, EVP_sha256(), nullptr) != 1
        || X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1
        || TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1
        || TS_MSG_IMPRINT_set_msg(imprint.get(), digest, sizeof digest) != 1
        || ASN1_INTEGER_set(serial.get(), 7) != 1 || TS_TST_INFO_set_version(info.get(), 1) != 1
        || TS_TST_INFO_set_policy_id(info.get(), policy.get()) != 1
        || TS_TST_INFO_set_msg_imprint(info.get(), imprint.get()) != 1
        || TS_TST_INFO_set_serial(info.get(), serial.get()) != 1
        || TS_TST_INFO_set_time(info.get(), time.get()) != 1)
        throw std::runtime_error("TSTInfo");
    Bytes infoDer;
    if (!eusign::EncodeDer<TS_TST_INFO>(info.get(), i2d_TS_TST_INFO, infoDer))
        throw std::runtime_error("i2d_TS_TST_INFO");
    // A SignedData with no signer and no digest algorithm around the TSTInfo, as a time-stamp
    // authority would wrap it before signing.
    const Pkcs7Ptr token(PKCS7_new());
    Pkcs7Ptr content(PKCS7_new());
    eusign::OpenSslPtr<ASN1_TYPE, ASN1_TYPE_free> other(ASN1_TYPE_new());
    eusign::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    // The type must be set before PKCS7_set_content below, which puts the content where the type
    // says.
    if (!token || !content || !other || !octets || PKCS7_set_type(token.get(), NID_pkcs7_signed) != 1
        || ASN1_OCTET_STRING_set(octets.get(), infoDer.data(), static_cast<int>(infoDer.size())) != 1)
        throw std::runtime_error("PKCS7");
    // ASN1_TYPE_set takes the string over and cannot fail, so octets lets go of it in the call
    // itself.
    ASN1_TYPE_set(other.get(), V_ASN1_OCTET_STRING, octets.release());
    if (PKCS7_set0_type_other(content.get(), NID_id_smime_ct_TSTInfo, other.get()) != 1)
        throw std::runtime_error("PKCS7_set0_type_other");
    // PKCS7_set0_type_other took the object over when it succeeded. Letting go any earlier would
    // leak it on failure; not at all would free it twice. The same holds for content below.
    other.release();
    if (PKCS7_set_content(token.get(), content.get()) != 1)
        throw std::runtime_error("PKCS7_set_content");
    content.release();
    Bytes der;
    if (!eusign::EncodeDer<PKCS7>(token.get(), i2d_PKCS7, der))
        throw std::runtime_error("i2d_PKCS7");
    return der;
}

// Reads the time without checking a signature, so it also works on what UnsignedTimeStampToken
// makes. Bytes that are no PKCS#7, or that hold no TSTInfo, end in the exception.
std::time_t TokenTime(const Bytes& Token)
{
    const unsigned char* cursor = Token.data();
    const Pkcs7Ptr token(d2i_PKCS7(nullptr, &cursor, static_cast<long>(Token.size())));
    const TstInfoPtr info(token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr);
    struct tm fields { };
    if (!info || ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &fields) != 1)
        throw std::runtime_error("token time");
    // The fields are in UTC; timegm reads them so, where mktime would shift them by the machine's
    // time zone.
    return timegm(&fields);
}

// Lives on the heap behind a pointer, so OpenSSL's types stay out of the header and Offset keeps
// the address that the responder is given.
struct InProcessAuthority::Context {
    eusign::OpenSslPtr<TS_RESP_CTX, TS_RESP_CTX_free> Responder;
    long Offset = 0;
};

namespace {

// OpenSSL calls this while Reply holds the mutex, so it reads the offset without locking; locking
// here would deadlock. Data points to Offset: with -3600 the token states a time one hour ago.
int AuthorityTime(TS_RESP_CTX*, void* Data, long* Seconds, long* Microseconds)
{
    *Seconds = static_cast<long>(std::time(nullptr)) + *static_cast<const long*>(Data);
    *Microseconds = 0;
    // Tells OpenSSL that the time is valid; 0 would make it refuse the request.
    return 1;
}

// Read is the PEM function for T, so one body serves certificates and keys. Null means that the
// file could not be opened or parsed; otherwise the caller owns the result.
template <typename T, T* (*Read)(BIO*, T**, pem_password_cb*, void*)> T* ReadPem(const std::string& Path)
{
    const eusign::BioPtr file(BIO_new_file(Path.c_str(), "r"));
    return file ? Read(file.get(), nullptr, nullptr, nullptr) : nullptr;
}

} // namespace

InProcessAuthority::InProcessAuthority(const Issued& Tsa, const std::vector<std::string>& ChainFiles)
    : context(std::make_unique<Context>())
{
    context->Responder.reset(TS_RESP_CTX_new());
    TS_RESP_CTX* responder = context->Responder.get();
    const eusign::X509Ptr certificate(ReadPem<X509, PEM_read_bio_X509>(Tsa.Certificate));
    const eusign::EvpPkeyPtr key(ReadPem<EVP_PKEY, PEM_read_bio_PrivateKey>(Tsa.Key));
    const eusign::Asn1ObjectPtr policy(OBJ_txt2obj("1.2.3.4.1", 1));
    const eusign::X509StackPtr chain(sk_X509_new_null());
    // The responder keeps its own references or copies, so the local handles may go at the end.
    // OpenSSL refuses a signer certificate without the time-stamping purpose, so such a Tsa throws
    // here and not at the first query.
    if (!responder || !certificate || !key || !policy || !chain
        || TS_RESP_CTX_set_signer_cert(responder, certificate.get()) != 1
        || TS_RESP_CTX_set_signer_key(responder, key.get()) != 1
        || TS_RESP_CTX_set_def_policy(responder, policy.get()) != 1
        || TS_RESP_CTX_add_md(responder, EVP_sha256()) != 1
        || TS_RESP_CTX_set_signer_digest(responder, EVP_sha256()) != 1)
        throw std::runtime_error("time-stamping authority " + Tsa.Certificate);
    for (const std::string& file : ChainFiles) {
        X509* link = ReadPem<X509, PEM_read_bio_X509>(file);
        // A successful push hands the certificate to chain. Only the first certificate of each
        // file is read, so a bundle must be split into several files.
        if (link == nullptr || sk_X509_push(chain.get(), link) <= 0)
            throw std::runtime_error("certificate " + file);
    }
    // These go into a token only when the query asks for certificates.
    if (TS_RESP_CTX_set_certs(responder, chain.get()) != 1)
        throw std::runtime_error("TS_RESP_CTX_set_certs");
    TS_RESP_CTX_set_time_cb(responder, AuthorityTime, &context->Offset);
}

// Defined here because unique_ptr needs the complete Context to delete it, and the header merely
// declares that type.
InProcessAuthority::~InProcessAuthority() = default;

// Waits for a reply in progress, which keeps the old offset; the next one uses the new.
void InProcessAuthority::SetOffset(long Seconds)
{
    const std::lock_guard lock(mutex);
    context->Offset = Seconds;
}

std::optional<Bytes> InProcessAuthority::Reply(const Bytes& Query)
{
    // The responder keeps the current request and response inside itself while it works, so two
    // replies at once would mix them.
    const std::lock_guard lock(mutex);
    // The BIO reads Query's own memory without copying it, so Query must stay unchanged until the
    // response is made.
    const eusign::BioPtr query(BIO_new_mem_buf(Query.data(), static_cast<int>(Query.size())));
    const eusign::OpenSslPtr<TS_RESP, TS_RESP_free> response(
        query ? TS_RESP_create_response(context->Responder.get(), query.get()) : nullptr);
    Bytes der;
    // A malformed query or one with a digest other than SHA-256 still gets bytes back: OpenSSL
    // answers it with a rejection status and no token. A value here is therefore not yet a granted
    // time stamp.
    if (!response || !eusign::EncodeDer<TS_RESP>(response.get(), i2d_TS_RESP, der))
        return std::nullopt;
    return der;
}

} // namespace eusigntest
