#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <sys/uio.h>

// A connected socket's descriptor for Beast's synchronous reads and writes, each of which gives up
// at a deadline (error timed_out) instead of blocking for ever. While the deadline is interruptible,
// the server's stop descriptor becoming readable ends a wait too (error operation_aborted).
// The descriptor must be non-blocking; waits use poll.
class DeadlineStream {
public:
    using Clock = std::chrono::steady_clock;

    DeadlineStream(int Descriptor, int StopDescriptor);

    void SetDeadline(std::chrono::milliseconds FromNow, bool Interruptible);

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& Buffers, boost::system::error_code& Ec)
    {
        Pieces pieces;
        Gather(Buffers, pieces);
        for (;;) {
            const std::size_t count = ReadOnce(pieces, Ec);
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
        Pieces pieces;
        Gather(Buffers, pieces);
        for (;;) {
            const std::size_t count = WriteOnce(pieces, Ec);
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

    // A buffer sequence as the system takes it: its first pieces, which a read or write may fill
    // or send in part anyway.
    struct Pieces {
        static constexpr int Most = 16;
        iovec Parts[Most];
        int Count = 0;
        std::size_t Bytes = 0;
    };

    template <class BufferSequence> static void Gather(const BufferSequence& Buffers, Pieces& Into)
    {
        for (auto it = boost::asio::buffer_sequence_begin(Buffers);
             it != boost::asio::buffer_sequence_end(Buffers) && Into.Count < Pieces::Most; ++it) {
            const auto piece = *it;
            if (piece.size() == 0)
                continue;
            Into.Parts[Into.Count++]
                = { const_cast<void*>(static_cast<const void*>(piece.data())), piece.size() };
            Into.Bytes += piece.size();
        }
    }

    static bool WouldBlock(const boost::system::error_code& Ec)
    {
        return Ec == boost::asio::error::would_block || Ec == boost::asio::error::try_again;
    }

    // One read or write of the descriptor; Ec is would_block when it is not ready.
    std::size_t ReadOnce(Pieces& Into, boost::system::error_code& Ec);
    std::size_t WriteOnce(Pieces& From, boost::system::error_code& Ec);
    // Waits until the socket is ready; false with Ec set at the deadline or on a stop.
    bool WaitFor(Direction Wanted, boost::system::error_code& Ec);

    int descriptor;
    int stopDescriptor;
    Clock::time_point deadline;
    bool interruptible = false;
};
