#pragma once

#include "platform/http_client/HttpClient.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The client's settings as they were when a request started.
struct TransferSettings {
    std::string ProxyHost;
    int ProxyPort = 0;
    std::chrono::milliseconds Timeout { 360000 };
    std::string ExtraCaFile;
    std::size_t MaxReplyBytes = HttpClient::DefaultMaxReplyBytes;
};

// The server's user name and password for one request; wiped from memory when destroyed.
struct TransferCredentials {
    TransferCredentials() = default;
    ~TransferCredentials();
    TransferCredentials(const TransferCredentials&) = delete;
    TransferCredentials& operator=(const TransferCredentials&) = delete;

    std::string User;
    std::string Password;
};

struct TransferRequest {
    std::string Url;
    std::optional<std::string> PostBody; // nothing: a GET
    TransferSettings Settings;
    std::unique_ptr<TransferCredentials> Credentials; // nothing: none
};

using TransferOutcome = std::variant<HttpReply, HttpFailure>;

// Runs one request on the calling thread until the reply, a failure or Cancel. Cancel is checked
// while the transfer waits, at least about once a second.
TransferOutcome PerformTransfer(const TransferRequest& Request, const std::atomic<bool>& Cancel);

// The address as it goes on the wire: bytes that may not stand in a URL (spaces, non-ASCII bytes,
// control characters and a few punctuation marks) become %XX; a '%' starting a valid %XX stays.
std::string EncodeUrlForWire(std::string_view Url);
