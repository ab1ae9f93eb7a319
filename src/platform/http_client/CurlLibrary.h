#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

// libcurl is loaded at the first request, not with the program: with it come two dozen further
// libraries (TLS, Kerberos, LDAP, SSH, IDN), which a start without the company exchange, or the
// local endpoint alone, never needs. These are the functions the client calls.
struct CurlLibrary {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_strerror) url_strerror = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_version_info) version_info = nullptr;
    // From the TLS library that libcurl itself was built with, so that the trust store handed to a
    // transfer's TLS context is one that library understands.
    int (*ssl_ctx_set1_cert_store)(SSL_CTX*, X509_STORE*) = nullptr;
};

// The file the client loads: libcurl's run-time name, built for OpenSSL.
inline constexpr char CurlLibraryFile[] = "libcurl.so.4";

// Loads File and finds every function of the table; nothing, with the reason in Error, when the
// file cannot be loaded or lacks one of them. The library stays loaded for the process's life.
std::unique_ptr<CurlLibrary> LoadCurlLibrary(const char* File, std::string& Error);

// The process's libcurl, loaded and started (curl_global_init) on the first call from any thread;
// nothing, with the reason in Error, when it cannot be loaded. Later calls give the same outcome.
const CurlLibrary* Curl(std::string& Error);

// What a request fails with when libcurl cannot be loaded: the file and the reason.
std::string CurlUnavailableText(const std::string& Reason);

// The proxy as libcurl takes it, "host:port" with an IPv6 literal in brackets; empty when none is
// set (no host, or no port).
std::string CurlProxyAddress(const std::string& Host, int Port);
