#include "platform/http_client/CurlLibrary.h"

#include <dlfcn.h>

namespace {

template <typename Function> bool Find(void* Handle, const char* Name, Function& Into, std::string& Error)
{
    void* found = dlsym(Handle, Name);
    if (found == nullptr) {
        Error = std::string("у бібліотеці немає функції ") + Name;
        return false;
    }
    // dlsym gives the address as a data pointer; POSIX guarantees it converts to a function pointer.
    Into = reinterpret_cast<Function>(found);
    return true;
}

} // namespace

std::unique_ptr<CurlLibrary> LoadCurlLibrary(const char* File, std::string& Error)
{
    void* handle = dlopen(File, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        Error = reason != nullptr ? reason : File;
        return nullptr;
    }
    auto library = std::make_unique<CurlLibrary>();
    CurlLibrary& l = *library;
    const bool complete = Find(handle, "curl_global_init", l.global_init, Error)
        && Find(handle, "curl_easy_init", l.easy_init, Error)
        && Find(handle, "curl_easy_cleanup", l.easy_cleanup, Error)
        && Find(handle, "curl_easy_setopt", l.easy_setopt, Error)
        && Find(handle, "curl_easy_perform", l.easy_perform, Error)
        && Find(handle, "curl_easy_getinfo", l.easy_getinfo, Error)
        && Find(handle, "curl_easy_strerror", l.easy_strerror, Error)
        && Find(handle, "curl_slist_append", l.slist_append, Error)
        && Find(handle, "curl_slist_free_all", l.slist_free_all, Error)
        && Find(handle, "curl_url", l.url, Error) && Find(handle, "curl_url_cleanup", l.url_cleanup, Error)
        && Find(handle, "curl_url_set", l.url_set, Error) && Find(handle, "curl_url_get", l.url_get, Error)
        && Find(handle, "curl_url_strerror", l.url_strerror, Error)
        && Find(handle, "curl_free", l.free, Error)
        && Find(handle, "curl_version_info", l.version_info, Error)
        // Looked up through libcurl's own dependencies: the TLS library it was linked with.
        && Find(handle, "SSL_CTX_set1_cert_store", l.ssl_ctx_set1_cert_store, Error);
    if (!complete) {
        Error = std::string(File) + ": " + Error;
        dlclose(handle);
        return nullptr;
    }
    return library;
}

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
            const CURLcode started = result.library->global_init(CURL_GLOBAL_DEFAULT);
            if (started != CURLE_OK) {
                result.error = std::string("curl_global_init: ") + result.library->easy_strerror(started);
                result.library.reset();
            }
        }
        return result;
    }();
    if (!loaded.library)
        Error = loaded.error;
    return loaded.library.get();
}

std::string CurlUnavailableText(const std::string& Reason)
{
    return std::string("Не вдалося завантажити бібліотеку libcurl (") + CurlLibraryFile
        + "), без неї обмін даними із сервером неможливий: " + Reason;
}
