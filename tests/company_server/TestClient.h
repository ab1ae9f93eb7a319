/*
 * Sends HTTP requests over a reusable curl handle and builds the query strings and bodies that go
 * with them. Get and Post both run through Perform, which resets the handle, sets the options
 * again and lets two callbacks fill one Fetched, returned by value with curl's result code instead
 * of an exception on a failed transfer. Credentials and the timeout are kept in the client and
 * apply to its later requests until changed. Signature bodies pass through CMS signing, DER and
 * two rounds of folded Base64.
 */
#pragma once

#include "DemoKey.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/Base64.h"
#include "platform/eusign/OpenSslHandles.h"

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A libcurl client for the company server simulator, and the signature bodies the desktop client
// posts. One handle per client, so that a test can see connections being reused.
namespace companyservertest {

struct Fetched {
    CURLcode Code = CURLE_OK;
    long Status = 0;
    std::string StatusLine; // "HTTP/1.1 502 Bad Gateway", without the line break
    std::vector<std::string> Headers; // "Name: value" lines of the final reply
    std::string Body;
    // Connections curl had to open for this request; 0 means that one left from an earlier request
    // was reused.
    long NewConnections = 0;

    // Names compare without regard to case and the first match wins. The colon must stand right
    // after the name, so "Content" does not match a "Content-Type" line. For "Location: /a" and
    // the name "location" the colon is at 8, the search for a non-space starts at 9 and the value
    // "/a" is taken from 10.
    std::optional<std::string> Header(const std::string& Name) const
    {
        for (const auto& line : Headers) {
            if (line.size() > Name.size() && line[Name.size()] == ':'
                && curl_strnequal(line.c_str(), Name.c_str(), Name.size()))
                return line.substr(line.find_first_not_of(' ', Name.size() + 1));
        }
        return std::nullopt;
    }
};

class Client {
public:
    explicit Client(const std::string& CaFile)
        : handle(curl_easy_init())
        , caFile(CaFile)
    {
        if (handle == nullptr)
            throw std::runtime_error("curl_easy_init");
    }
    ~Client() { curl_easy_cleanup(handle); }
    // A copy would clean up the same handle a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Basic credentials: Preemptive sends them at once, otherwise after the server's 401.
    void SetCredentials(const std::string& User, const std::string& Password, bool Preemptive)
    {
        // curl splits this at the first colon, so a password may hold colons but a user name may
        // not.
        credentials = User + ":" + Password;
        preemptive = Preemptive;
    }
    void SetTimeout(std::chrono::milliseconds Timeout) { timeout = Timeout; }

    Fetched Get(const std::string& Url) { return Perform(Url, nullptr); }
    Fetched Post(const std::string& Url, const std::string& Body) { return Perform(Url, &Body); }

private:
    // curl hands the body over in pieces, so they are appended; returning a count other than the
    // one given would make it abort the transfer.
    static std::size_t TakeBody(char* Data, std::size_t Size, std::size_t Count, void* Target)
    {
        static_cast<Fetched*>(Target)->Body.append(Data, Size * Count);
        return Size * Count;
    }

    static std::size_t TakeHeader(char* Data, std::size_t Size, std::size_t Count, void* Target)
    {
        auto* fetched = static_cast<Fetched*>(Target);
        std::string line(Data, Size * Count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            // A new reply (after a 401 or a 100 Continue): only the last one counts.
            fetched->StatusLine = line;
            fetched->Headers.clear();
        } else if (!line.empty()) {
            fetched->Headers.push_back(line);
        }
        return Size * Count;
    }

    Fetched Perform(const std::string& Url, const std::string* Body)
    {
        Fetched fetched;
        // Resetting drops the last request's options, among them the pointers to its result and
        // body, but keeps open connections, which is what lets NewConnections be 0.
        curl_easy_reset(handle);
        curl_easy_setopt(handle, CURLOPT_URL, Url.c_str());
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Client::TakeBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &fetched);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Client::TakeHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &fetched);
        if (!credentials.empty()) {
            curl_easy_setopt(handle, CURLOPT_USERPWD, credentials.c_str());
            curl_easy_setopt(handle, CURLOPT_HTTPAUTH, preemptive ? CURLAUTH_BASIC : CURLAUTH_ANY);
        }
        curl_slist* headers = nullptr;
        if (Body != nullptr) {
            // As the desktop client posts: raw bytes, no Content-Type.
            headers = curl_slist_append(headers, "Content-Type:");
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
            // curl keeps this pointer without copying, so the body must live until the transfer
            // ends; the explicit size lets it hold zero bytes.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, Body->data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body->size()));
        }
        fetched.Code = curl_easy_perform(handle);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &fetched.Status);
        curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &fetched.NewConnections);
        // The list has to outlive the transfer; for a GET it is null, which curl accepts.
        curl_slist_free_all(headers);
        return fetched;
    }

    CURL* handle;
    std::string caFile;
    std::string credentials;
    bool preemptive = true;
    std::chrono::milliseconds timeout { 10000 };
};

inline Fetched FetchOnce(const std::string& CaFile, const std::string& Url, const std::string* Body = nullptr)
{
    Client client(CaFile);
    return Body != nullptr ? client.Post(Url, *Body) : client.Get(Url);
}

// The values are joined as given, without URL encoding, so the caller passes text that is fit for
// a URL.
inline std::string PollTarget(const std::string& Serial, const std::string& State = "Active")
{
    return "&Func=Quillmark_GetRequest&Key=" + Serial + "&State=" + State + "&Version=02.06";
}

inline std::string SignatureTarget(const std::string& Serial)
{
    return "&Func=Quillmark_SetSign&Key=" + Serial + "&State=Active&DataVersion=2&Version=02.06";
}

// Differs from SignatureTarget just by leaving DataVersion out.
inline std::string ErrorTarget(const std::string& Serial)
{
    return "&Func=Quillmark_SetSign&Key=" + Serial + "&State=Active&Version=02.06";
}

// Base64 with CR LF after every 76 characters.
inline std::string FoldedBase64(const std::string& Bytes)
{
    const std::string line
        = eusign::EncodeBase64(reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size());
    std::string folded;
    for (std::size_t at = 0; at < line.size(); at += 76) {
        folded += line.substr(at, 76);
        // 100 characters give 76, a line break and 24 with no break after them; exactly 76 end
        // with a break.
        if (at + 76 <= line.size())
            folded += "\r\n";
    }
    return folded;
}

// DER of a CMS detached signature over Bytes.
inline std::string DetachedSignature(const demokey::Issued& Signer, const std::string& Bytes)
{
    const eusign::BioPtr data(BIO_new_mem_buf(Bytes.data(), static_cast<int>(Bytes.size())));
    const eusign::CmsPtr cms(
        CMS_sign(Signer.Certificate.get(), Signer.Key.get(), nullptr, data.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms)
        throw std::runtime_error("CMS_sign");
    // Given a null pointer, OpenSSL allocates the buffer itself, so it is copied and then released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0)
        throw std::runtime_error("i2d_CMS_ContentInfo");
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// The body of a signature post: Base64 of Base64 of the signature, both folded.
inline std::string SignaturePostBody(const demokey::Issued& Signer, const std::string& SignedBytes)
{
    // The line breaks of the inner folding are encoded along with its text, so a reader decodes
    // the outer layer first.
    return FoldedBase64(FoldedBase64(DetachedSignature(Signer, SignedBytes)));
}

inline std::string ErrorReportBody(const std::string& MessageUtf8)
{
    return cp1251::FromUtf8("ERROR\r\nКвіллмарк клієнта : " + MessageUtf8 + "\r\n");
}

} // namespace companyservertest
