#pragma once

#include "platform/FileDescriptor.h"

#include <string>

// An address and port as the journal shows them: "127.0.0.1:8080", "[::1]:8080".
inline std::string EndpointText(const std::string& Address, unsigned short Port)
{
    if (Address.find(':') != std::string::npos)
        return "[" + Address + "]:" + std::to_string(Port);
    return Address + ":" + std::to_string(Port);
}

// An accepted connection's descriptor, which it owns and closes, and the addresses of its two ends
// as they were known when it was accepted. The descriptor is non-blocking and closed on exec.
// Connections are served on plain descriptors: a socket of the I/O library would be registered with
// its reactor and asked for its addresses, five system calls a request that nothing here needs.
class AcceptedSocket {
public:
    AcceptedSocket() = default;
    explicit AcceptedSocket(int Descriptor)
        : descriptor(Descriptor)
    {
    }

    int Descriptor() const { return descriptor.Get(); }
    std::string PeerName() const { return EndpointText(PeerAddress, PeerPort); }
    void Close() { descriptor.Close(); }

    std::string PeerAddress;
    unsigned short PeerPort = 0;
    std::string LocalAddress; // empty when it could not be known
    unsigned short LocalPort = 0;

private:
    FileDescriptor descriptor;
};
