#include "platform/http_client/HttpTransfer.h"

#include "platform/HeaderText.h"
#include "platform/http_client/CurlLibrary.h"
#include "platform/http_client/ReplyDecoding.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

namespace {

// The loaded libcurl; only called once PerformTransfer has found it loaded.
const CurlLibrary& Api()
{
    std::string unused;
    return *Curl(unused);
}

void Wipe(std::string& Secret)
{
    // The whole buffer, not only the characters in use: a shorter value may have replaced a longer one.
    Secret.resize(Secret.capacity());
    OPENSSL_cleanse(Secret.data(), Secret.size());
    Secret.clear();
}

using headertext::StartsWithNoCase;
using headertext::Trim;

// "8 МБ", "64 КБ", "1000 Б".
std::string SizeText(std::size_t Bytes)
{
    constexpr std::size_t kib = 1024;
    if (Bytes >= kib * kib && Bytes % (kib * kib) == 0)
        return std::to_string(Bytes / (kib * kib)) + " МБ";
    if (Bytes >= kib && Bytes % kib == 0)
        return std::to_string(Bytes / kib) + " КБ";
    return std::to_string(Bytes) + " Б";
}

HttpFailure Failure(HttpFailureKind Kind, std::string Text)
{
    return HttpFailure { Kind, std::move(Text) };
}

// What the callbacks of one transfer share with it.
struct Transfer {
    const std::atomic<bool>* Cancel = nullptr;
    std::size_t MaxBytes = 0;
    std::string ExtraCaFile;

    std::string Body;
    std::string StatusText;
    std::string ContentType;
    bool TooLarge = false;
    bool CaFileFailed = false;
    std::string CaFileDetail;
};

std::size_t OnHeader(char* Data, std::size_t Size, std::size_t Count, void* User)
{
    auto& transfer = *static_cast<Transfer*>(User);
    const std::size_t length = Size * Count;
    const std::string_view line = Trim(std::string_view(Data, length));
    if (StartsWithNoCase(line, "HTTP/")) {
        // A new status line: what came before belonged to a reply that is not the final one (a 401
        // answered with credentials, a 100, a proxy's answer to CONNECT).
        transfer.StatusText.clear();
        transfer.ContentType.clear();
        transfer.Body.clear();
        const std::size_t afterVersion = line.find(' ');
        if (afterVersion != std::string_view::npos) {
            const std::size_t afterCode = line.find(' ', afterVersion + 1);
            if (afterCode != std::string_view::npos)
                transfer.StatusText = std::string(Trim(line.substr(afterCode + 1)));
        }
    } else if (StartsWithNoCase(line, "content-type:")) {
        transfer.ContentType = std::string(Trim(line.substr(std::string_view("content-type:").size())));
    }
    return length;
}

std::size_t OnBody(char* Data, std::size_t Size, std::size_t Count, void* User)
{
    auto& transfer = *static_cast<Transfer*>(User);
    const std::size_t length = Size * Count;
    if (length > transfer.MaxBytes - transfer.Body.size()) {
        transfer.TooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.Body.append(Data, length);
    return length;
}

int OnProgress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& transfer = *static_cast<Transfer*>(User);
    return transfer.Cancel->load() ? 1 : 0;
}

// The trust anchors of the server's certificate: the system's (OpenSSL's default file and folder)
// plus the extra CA file. Built once per extra file and shared by every transfer, so that a request
// does not parse the system's whole bundle again (tens of milliseconds each time). Nothing is
// kept when the extra file cannot be read, so that a file put in place later is taken.
X509_STORE* SharedTrustStore(const std::string& ExtraCaFile)
{
    // A handful per process, kept to the end. Freed before OpenSSL's own clean-up at exit, which
    // was registered earlier (OpenSSL was started before the first store was made).
    struct Stores {
        std::mutex mutex;
        std::map<std::string, X509_STORE*> byFile;
        ~Stores()
        {
            for (auto& [file, store] : byFile)
                X509_STORE_free(store);
        }
    };
    static Stores cache;
    auto& stores = cache.byFile;
    std::lock_guard lock(cache.mutex);
    if (auto found = stores.find(ExtraCaFile); found != stores.end())
        return found->second;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return nullptr;
    X509_STORE_set_default_paths(store);
    if (!ExtraCaFile.empty() && X509_STORE_load_file(store, ExtraCaFile.c_str()) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    stores.emplace(ExtraCaFile, store);
    return store;
}

// Puts the shared trust store into the transfer's TLS context.
CURLcode OnSslContext(CURL*, void* Context, void* User)
{
    auto& transfer = *static_cast<Transfer*>(User);
    if (X509_STORE* store = SharedTrustStore(transfer.ExtraCaFile)) {
        Api().ssl_ctx_set1_cert_store(static_cast<SSL_CTX*>(Context), store);
        return CURLE_OK;
    }
    transfer.CaFileFailed = true;
    // The system's word when the file cannot be opened, else OpenSSL's about its content.
    if (std::FILE* file = std::fopen(transfer.ExtraCaFile.c_str(), "r"))
        std::fclose(file);
    else
        transfer.CaFileDetail = std::error_code(errno, std::generic_category()).message();
    if (transfer.CaFileDetail.empty()) {
        const char* reason = ERR_reason_error_string(ERR_peek_last_error());
        transfer.CaFileDetail = reason != nullptr ? reason : "no certificate found";
    }
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
}

struct CurlDeleter {
    void operator()(CURL* Curl) const { Api().easy_cleanup(Curl); }
    void operator()(curl_slist* List) const { Api().slist_free_all(List); }
    void operator()(CURLU* Url) const { Api().url_cleanup(Url); }
    void operator()(char* Text) const { Api().free(Text); }
};
template <typename T> using CurlPointer = std::unique_ptr<T, CurlDeleter>;

// Sets options one after another, remembering the first that failed.
class Options {
public:
    explicit Options(CURL* Curl)
        : curl(Curl)
    {
    }
    template <typename T> void Set(CURLoption Option, T Value)
    {
        if (result == CURLE_OK)
            result = Api().easy_setopt(curl, Option, Value);
    }
    CURLcode Result() const { return result; }

private:
    CURL* curl;
    CURLcode result = CURLE_OK;
};

std::string WithDetail(const std::string& Text, const std::string& Detail)
{
    return Detail.empty() ? Text : Text + " (" + Detail + ")";
}

// Only well-formed https:// addresses go to the transport.
std::optional<HttpFailure> CheckAddress(const std::string& Url)
{
    CurlPointer<CURLU> parsed(Api().url());
    if (!parsed)
        return Failure(HttpFailureKind::Other, "Не вдалося розібрати адресу сервера");
    const CURLUcode parseResult
        = Api().url_set(parsed.get(), CURLUPART_URL, Url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (parseResult != CURLUE_OK)
        return Failure(HttpFailureKind::Other,
            WithDetail(
                "Неправильна адреса сервера; потрібна адреса https://", Api().url_strerror(parseResult)));
    char* rawScheme = nullptr;
    Api().url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0);
    const CurlPointer<char> scheme(rawScheme);
    if (!scheme || std::string_view(scheme.get()) != "https")
        return Failure(HttpFailureKind::Other,
            WithDetail("Дозволено лише адреси https://; цю адресу сервера не прийнято",
                Api().easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)));
    return std::nullopt;
}

HttpFailure FailureFromCurl(CURLcode Code, const std::string& Detail, bool ProxyRefused)
{
    switch (Code) {
    case CURLE_COULDNT_CONNECT:
        return Failure(
            HttpFailureKind::CannotConnect, WithDetail("Не вдалося з'єднатися із сервером", Detail));
    case CURLE_OPERATION_TIMEDOUT:
        return Failure(HttpFailureKind::TimedOut, WithDetail("Сервер не відповів за відведений час", Detail));
    case CURLE_COULDNT_RESOLVE_HOST:
        return Failure(
            HttpFailureKind::NameNotResolved, WithDetail("Не вдалося знайти сервер за його іменем", Detail));
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Failure(HttpFailureKind::NameNotResolved,
            WithDetail("Не вдалося знайти проксі-сервер за його іменем", Detail));
    default:
        break;
    }
    std::string text;
    switch (Code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
        text = "Сертифікат сервера не пройшов перевірку; з'єднання не встановлено";
        break;
    case CURLE_SSL_CONNECT_ERROR:
        text = "Не вдалося встановити захищене з'єднання із сервером";
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
        text = "Дозволено лише адреси https://; цю адресу сервера не прийнято";
        break;
    case CURLE_URL_MALFORMAT:
        text = "Неправильна адреса сервера; потрібна адреса https://";
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        text = "З'єднання із сервером обірвалося, відповіді не отримано";
        break;
    case CURLE_PARTIAL_FILE:
        text = "Відповідь сервера надійшла не повністю";
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        text = "Запит перервано: програма завершує роботу";
        break;
    default:
        text = "Помилка обміну даними із сервером";
        break;
    }
    // A proxy that refused the tunnel makes libcurl report a receive error; say who refused.
    if (ProxyRefused)
        text = "Проксі-сервер не пропустив з'єднання із сервером";
    return Failure(HttpFailureKind::Other, WithDetail(text, Detail));
}

const char* const PrepareFailedText = "Не вдалося підготувати запит до сервера";

// Accept-Charset asks for UTF-8; the empty Expect and Content-Type remove what libcurl would add to
// a post on its own (a "100-continue" round trip, a form content type). Null when out of memory.
curl_slist* RequestHeaders(bool Post)
{
    curl_slist* headerList = Api().slist_append(nullptr, "Accept-Charset: UTF-8");
    if (headerList != nullptr)
        headerList = Api().slist_append(headerList, "Expect:");
    if (headerList != nullptr && Post)
        headerList = Api().slist_append(headerList, "Content-Type:");
    return headerList;
}

// HTTPS only, TLS 1.2 at least, the server's certificate always checked against the shared store,
// no redirects.
void SetAddressAndTls(Options& Set, const std::string& Url, char* ErrorText, Transfer& Shared)
{
    Set.Set(CURLOPT_ERRORBUFFER, ErrorText);
    Set.Set(CURLOPT_NOSIGNAL, 1L);
    Set.Set(CURLOPT_URL, Url.c_str());
    Set.Set(CURLOPT_PROTOCOLS_STR, "https");
    Set.Set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    Set.Set(CURLOPT_FOLLOWLOCATION, 0L);
    Set.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Set.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    Set.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl loads no anchors of its own: the shared store (system and extra) replaces them.
    Set.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    Set.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    Set.Set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    Set.Set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    Set.Set(CURLOPT_SSL_CTX_DATA, &Shared);
}

// The time-out, the request's headers, the callbacks that take the reply in, and the reply's size limit.
void SetExchange(Options& Set, const TransferSettings& Settings, curl_slist* Headers, Transfer& Shared)
{
    // libcurl sends no User-Agent unless asked; it names itself, as its own tool does.
    const std::string userAgent = std::string("libcurl/") + Api().version_info(CURLVERSION_NOW)->version;
    // A time-out of 0 would mean none at all to libcurl.
    const long timeoutMs = std::max<long>(1, static_cast<long>(Settings.Timeout.count()));
    Set.Set(CURLOPT_TIMEOUT_MS, timeoutMs);
    Set.Set(CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    Set.Set(CURLOPT_USERAGENT, userAgent.c_str());
    Set.Set(CURLOPT_HTTPHEADER, Headers);
    Set.Set(CURLOPT_HEADERFUNCTION, &OnHeader);
    Set.Set(CURLOPT_HEADERDATA, &Shared);
    Set.Set(CURLOPT_WRITEFUNCTION, &OnBody);
    Set.Set(CURLOPT_WRITEDATA, &Shared);
    Set.Set(CURLOPT_NOPROGRESS, 0L);
    Set.Set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    Set.Set(CURLOPT_XFERINFODATA, &Shared);
    // A body announced as too large is refused before it is read.
    const auto announcedLimit
        = std::min<std::uint64_t>(Settings.MaxReplyBytes, std::numeric_limits<curl_off_t>::max());
    Set.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(announcedLimit));
}

void SetProxy(Options& Set, const TransferSettings& Settings)
{
    // With no proxy set here, libcurl takes https_proxy and no_proxy from the environment.
    const std::string proxy = CurlProxyAddress(Settings.ProxyHost, Settings.ProxyPort);
    if (proxy.empty())
        return;
    Set.Set(CURLOPT_PROXY, proxy.c_str());
    Set.Set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    Set.Set(CURLOPT_HTTPPROXYTUNNEL, 1L);
}

void SetCredentials(Options& Set, const TransferCredentials* Credentials)
{
    if (Credentials == nullptr)
        return;
    // More than one method allowed: libcurl sends the request without credentials first and answers
    // only the server's challenge with them.
    Set.Set(CURLOPT_USERNAME, Credentials->User.c_str());
    Set.Set(CURLOPT_PASSWORD, Credentials->Password.c_str());
    Set.Set(CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
}

// The body stays the request's: libcurl does not copy it.
void SetPostBody(Options& Set, const std::optional<std::string>& Body)
{
    if (!Body)
        return;
    Set.Set(CURLOPT_POST, 1L);
    Set.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body->size()));
    Set.Set(CURLOPT_POSTFIELDS, Body->data());
}

// What went wrong with a performed transfer, in the order that names the real cause first.
std::optional<HttpFailure> TransferFailure(CURL* Curl, CURLcode Result, const Transfer& Shared,
    const TransferSettings& Settings, const char* ErrorText)
{
    if (Shared.TooLarge || Result == CURLE_FILESIZE_EXCEEDED)
        return Failure(HttpFailureKind::Other,
            "Відповідь сервера перевищує " + SizeText(Settings.MaxReplyBytes) + "; її не прийнято");
    if (Shared.CaFileFailed)
        return Failure(HttpFailureKind::Other,
            WithDetail(
                "Не вдалося прочитати додатковий файл кореневих сертифікатів «" + Settings.ExtraCaFile + "»",
                Shared.CaFileDetail));
    if (Result == CURLE_OK)
        return std::nullopt;
    const std::string detail(Trim(ErrorText[0] != '\0' ? ErrorText : Api().easy_strerror(Result)));
    long connectCode = 0;
    Api().easy_getinfo(Curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    return FailureFromCurl(Result, detail, connectCode >= 300);
}

// The reply of a transfer that went through: its status, and its body in UTF-8.
TransferOutcome ReplyOf(CURL* Curl, Transfer& Shared)
{
    long status = 0;
    Api().easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &status);
    HttpReply reply;
    reply.StatusCode = static_cast<int>(status);
    reply.StatusText = std::move(Shared.StatusText);
    reply.CharSet = CharSetOf(Shared.ContentType);
    auto body = DecodeToUtf8(Shared.Body, reply.CharSet);
    if (!body)
        return Failure(HttpFailureKind::Other, "Відповідь сервера в невідомому кодуванні: " + reply.CharSet);
    reply.Body = std::move(*body);
    return reply;
}

// Runs the transfer through a multi handle of its own, so that Cancel is looked at ten times a
// second even while the server sends nothing (libcurl's own progress calls can be a second apart
// then).
CURLcode Perform(CURL* Easy, const std::atomic<bool>& Cancel)
{
    constexpr int CancelCheckMs = 100;
    struct MultiDeleter {
        void operator()(CURLM* Multi) const { Api().multi_cleanup(Multi); }
    };
    const std::unique_ptr<CURLM, MultiDeleter> multi(Api().multi_init());
    if (!multi || Api().multi_add_handle(multi.get(), Easy) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_RECV_ERROR;
    for (bool done = false; !done;) {
        int running = 0;
        if (Api().multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        int left = 0;
        while (const CURLMsg* message = Api().multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == Easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        if (Cancel.load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (Api().multi_poll(multi.get(), nullptr, 0, CancelCheckMs, nullptr) != CURLM_OK)
            break;
    }
    Api().multi_remove_handle(multi.get(), Easy);
    return result;
}

} // namespace

TransferCredentials::~TransferCredentials()
{
    Wipe(User);
    Wipe(Password);
}

std::string EncodeUrlForWire(std::string_view Url)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view unsafe = "\"<>\\^`{|}";
    std::string result;
    result.reserve(Url.size());
    for (std::size_t i = 0; i < Url.size(); ++i) {
        const char c = Url[i];
        const auto byte = static_cast<unsigned char>(c);
        const bool escapeStarts = c == '%' && i + 2 < Url.size() && headertext::HexValue(Url[i + 1]) >= 0
            && headertext::HexValue(Url[i + 2]) >= 0;
        if (escapeStarts
            || (byte > 0x20 && byte < 0x7F && c != '%' && unsafe.find(c) == std::string_view::npos)) {
            result += c;
            continue;
        }
        result += '%';
        result += hex[byte >> 4];
        result += hex[byte & 0x0F];
    }
    return result;
}

TransferOutcome PerformTransfer(const TransferRequest& Request, const std::atomic<bool>& Cancel)
{
    std::string unavailable;
    if (Curl(unavailable) == nullptr)
        return Failure(HttpFailureKind::Other, CurlUnavailableText(unavailable));
    const std::string url = EncodeUrlForWire(Request.Url);
    if (auto problem = CheckAddress(url))
        return *problem;

    const CurlPointer<CURL> curl(Api().easy_init());
    if (!curl)
        return Failure(HttpFailureKind::Other, PrepareFailedText);
    const CurlPointer<curl_slist> headers(RequestHeaders(Request.PostBody.has_value()));
    if (!headers)
        return Failure(HttpFailureKind::Other, PrepareFailedText);

    const TransferSettings& settings = Request.Settings;
    Transfer transfer;
    transfer.Cancel = &Cancel;
    transfer.MaxBytes = settings.MaxReplyBytes;
    transfer.ExtraCaFile = settings.ExtraCaFile;
    char errorText[CURL_ERROR_SIZE] = {};
    Options options(curl.get());
    SetAddressAndTls(options, url, errorText, transfer);
    SetExchange(options, settings, headers.get(), transfer);
    SetProxy(options, settings);
    SetCredentials(options, Request.Credentials.get());
    SetPostBody(options, Request.PostBody);
    if (options.Result() != CURLE_OK)
        return Failure(
            HttpFailureKind::Other, WithDetail(PrepareFailedText, Api().easy_strerror(options.Result())));

    const CURLcode result = Perform(curl.get(), Cancel);
    if (auto failure = TransferFailure(curl.get(), result, transfer, settings, errorText))
        return *failure;
    return ReplyOf(curl.get(), transfer);
}
