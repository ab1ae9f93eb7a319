/*
 * Loads libcurl at run time and resolves the functions the program uses into a table, so that a
 * missing library becomes an error text and not a failure to start. Curl makes the table once for
 * the process and hands out the same pointer afterwards, while LoadCurlLibrary does the loading
 * and lookups. Two helpers build the message for a failed load and the address of a proxy.
 */
#include "platform/http_client/CurlLibrary.h"

#include "platform/LoadedFunction.h"

#include <dlfcn.h>

// All or nothing: a table is returned only when every function was found. The handle is then left
// open on purpose, since the table's pointers lead into the loaded library.
std::unique_ptr<CurlLibrary> LoadCurlLibrary(const char* File, std::string& Error)
{
    void* handle = loaded::Open(File, Error);
    if (handle == nullptr)
        return nullptr;
    auto library = std::make_unique<CurlLibrary>();
    CurlLibrary& l = *library;
    // The chain stops at the first lookup that fails, so Error is about that function and no later
    // one overwrites it.
    const bool complete = loaded::Find(handle, "curl_global_init", l.global_init, Error)
        && loaded::Find(handle, "curl_easy_init", l.easy_init, Error)
        && loaded::Find(handle, "curl_easy_cleanup", l.easy_cleanup, Error)
        && loaded::Find(handle, "curl_easy_setopt", l.easy_setopt, Error)
        && loaded::Find(handle, "curl_easy_perform", l.easy_perform, Error)
        && loaded::Find(handle, "curl_easy_getinfo", l.easy_getinfo, Error)
        && loaded::Find(handle, "curl_easy_strerror", l.easy_strerror, Error)
        && loaded::Find(handle, "curl_multi_init", l.multi_init, Error)
        && loaded::Find(handle, "curl_multi_cleanup", l.multi_cleanup, Error)
        && loaded::Find(handle, "curl_multi_add_handle", l.multi_add_handle, Error)
        && loaded::Find(handle, "curl_multi_remove_handle", l.multi_remove_handle, Error)
        && loaded::Find(handle, "curl_multi_perform", l.multi_perform, Error)
        && loaded::Find(handle, "curl_multi_poll", l.multi_poll, Error)
        && loaded::Find(handle, "curl_multi_info_read", l.multi_info_read, Error)
        && loaded::Find(handle, "curl_slist_append", l.slist_append, Error)
        && loaded::Find(handle, "curl_slist_free_all", l.slist_free_all, Error)
        && loaded::Find(handle, "curl_url", l.url, Error)
        && loaded::Find(handle, "curl_url_cleanup", l.url_cleanup, Error)
        && loaded::Find(handle, "curl_url_set", l.url_set, Error)
        && loaded::Find(handle, "curl_url_get", l.url_get, Error)
        && loaded::Find(handle, "curl_url_strerror", l.url_strerror, Error)
        && loaded::Find(handle, "curl_free", l.free, Error)
        && loaded::Find(handle, "curl_version_info", l.version_info, Error)
        // Looked up through libcurl's own dependencies: the TLS library it was linked with.
        && loaded::Find(handle, "SSL_CTX_set1_cert_store", l.ssl_ctx_set1_cert_store, Error);
    if (!complete) {
        Error = std::string(File) + ": " + Error;
        dlclose(handle);
        return nullptr;
    }
    return library;
}

// The static is initialised once even when several threads arrive together, and a failure is kept
// too: later calls return null with the same error and do not try again.
const CurlLibrary* Curl(std::string& Error)
{
    struct Loaded {
        std::unique_ptr<CurlLibrary> library;
        std::string error;
    };
    static const Loaded loaded = [] {
        Loaded result;
        result.library = LoadCurlLibrary(CurlLibraryFile, result.error);
        if (result.library) {
            // libcurl's global set-up has to succeed before its other functions are used, so it
            // runs before any caller can get the table.
            const CURLcode started = result.library->global_init(CURL_GLOBAL_DEFAULT);
            if (started != CURLE_OK) {
                // The text is fetched before the reset, because easy_strerror is itself reached
                // through the table.
                result.error = std::string("curl_global_init: ") + result.library->easy_strerror(started);
                result.library.reset();
            }
        }
        return result;
    }();
    // Error is written only on failure; after success it keeps whatever the caller had in it.
    if (!loaded.library)
        Error = loaded.error;
    return loaded.library.get();
}

std::string CurlUnavailableText(const std::string& Reason)
{
    return std::string("Не вдалося завантажити бібліотеку libcurl (") + CurlLibraryFile
        + "), без неї обмін даними із сервером неможливий: " + Reason;
}

std::string CurlProxyAddress(const std::string& Host, int Port)
{
    if (Host.empty() || Port <= 0)
        return {};
    const bool ipv6Literal = Host.find(':') != std::string::npos && Host.front() != '[';
    return (ipv6Literal ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}
