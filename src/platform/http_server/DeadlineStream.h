#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>

// A connected socket for Beast's synchronous reads and writes, each of which gives up at a
// deadline (error timed_out) instead of blocking for ever. While the deadline is interruptible,
// the server's stop descriptor becoming readable ends a wait too (error operation_aborted).
// The socket is switched to non-blocking mode; waits use poll.
class DeadlineStream {
public:
    using Clock = std::chrono::steady_clock;

    DeadlineStream(boost::asio::ip::tcp::socket& Socket, int StopDescriptor);

    void SetDeadline(std::chrono::milliseconds FromNow, bool Interruptible);

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& Buffers, boost::system::error_code& Ec)
    {
        for (;;) {
            const std::size_t count = socket.read_some(Buffers, Ec);
            if (!WouldBlock(Ec))
                return count;
            if (!WaitFor(Readable, Ec))
                return 0;
        }
    }

    template <class MutableBufferSequence> std::size_t read_some(const MutableBufferSequence& Buffers)
    {
        boost::system::error_code ec;
        const std::size_t count = read_some(Buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return count;
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& Buffers, boost::system::error_code& Ec)
    {
        for (;;) {
            const std::size_t count = socket.write_some(Buffers, Ec);
            if (!WouldBlock(Ec))
                return count;
            if (!WaitFor(Writable, Ec))
                return 0;
        }
    }

    template <class ConstBufferSequence> std::size_t write_some(const ConstBufferSequence& Buffers)
    {
        boost::system::error_code ec;
        const std::size_t count = write_some(Buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return count;
    }

private:
    enum Direction { Readable, Writable };

    static bool WouldBlock(const boost::system::error_code& Ec)
    {
        return Ec == boost::asio::error::would_block || Ec == boost::asio::error::try_again;
    }

    // Waits until the socket is ready; false with Ec set at the deadline or on a stop.
    bool WaitFor(Direction Wanted, boost::system::error_code& Ec);

    boost::asio::ip::tcp::socket& socket;
    int stopDescriptor;
    Clock::time_point deadline;
    bool interruptible = false;
};
