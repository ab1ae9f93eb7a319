#pragma once

#include <string>
#include <utility>

#include <unistd.h>

// An accepted connection's descriptor, which it owns and closes, and the addresses of its two ends
// as they were known when it was accepted. The descriptor is non-blocking and closed on exec.
// Connections are served on plain descriptors: a socket of the I/O library would be registered with
// its reactor and asked for its addresses, five system calls a request that nothing here needs.
// An address and port as the journal shows them: "127.0.0.1:8080", "[::1]:8080".
inline std::string EndpointText(const std::string& Address, unsigned short Port)
{
    if (Address.find(':') != std::string::npos)
        return "[" + Address + "]:" + std::to_string(Port);
    return Address + ":" + std::to_string(Port);
}

class AcceptedSocket {
public:
    AcceptedSocket() = default;
    explicit AcceptedSocket(int Descriptor)
        : descriptor(Descriptor)
    {
    }
    AcceptedSocket(AcceptedSocket&& Other) noexcept
        : PeerAddress(std::move(Other.PeerAddress))
        , PeerPort(Other.PeerPort)
        , LocalAddress(std::move(Other.LocalAddress))
        , LocalPort(Other.LocalPort)
        , descriptor(std::exchange(Other.descriptor, -1))
    {
    }
    AcceptedSocket& operator=(AcceptedSocket&& Other) noexcept
    {
        if (this != &Other) {
            Close();
            PeerAddress = std::move(Other.PeerAddress);
            PeerPort = Other.PeerPort;
            LocalAddress = std::move(Other.LocalAddress);
            LocalPort = Other.LocalPort;
            descriptor = std::exchange(Other.descriptor, -1);
        }
        return *this;
    }
    AcceptedSocket(const AcceptedSocket&) = delete;
    AcceptedSocket& operator=(const AcceptedSocket&) = delete;
    ~AcceptedSocket() { Close(); }

    int Descriptor() const { return descriptor; }
    std::string PeerName() const { return EndpointText(PeerAddress, PeerPort); }
    void Close()
    {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
    }

    std::string PeerAddress;
    unsigned short PeerPort = 0;
    std::string LocalAddress; // empty when it could not be known
    unsigned short LocalPort = 0;

private:
    int descriptor = -1;
};
