/*
 * Reads and writes a socket in single steps and waits, up to a deadline, until it is ready for the
 * next one. ReadOnce and WriteOnce do not wait by themselves: on a non-blocking descriptor that is
 * not ready they return the system's error, and WaitFor is the place to wait before another try.
 * Results travel in the error code, which both clear at the start.
 */
#include "platform/http_server/DeadlineStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>

// The deadline starts out as already reached, so WaitFor times out until SetDeadline is called.
DeadlineStream::DeadlineStream(int Descriptor, int StopDescriptor)
    : descriptor(Descriptor)
    , stopDescriptor(StopDescriptor)
    , deadline(Clock::now())
{
}

void DeadlineStream::SetDeadline(std::chrono::milliseconds FromNow, bool Interruptible)
{
    // A fixed point in time, shared by the waits that follow: of 5 s, a first wait of 3 s leaves 2
    // s for the next.
    deadline = Clock::now() + FromNow;
    interruptible = Interruptible;
}

namespace {
boost::system::error_code LastError()
{
    return { errno, boost::system::system_category() };
}
} // namespace

std::size_t DeadlineStream::ReadOnce(Pieces& Into, boost::system::error_code& Ec)
{
    Ec = {};
    if (Into.Bytes == 0)
        return 0; // nothing asked for is not the end of the stream
    for (;;) {
        const ssize_t count = ::readv(descriptor, Into.Parts, Into.Count);
        if (count > 0)
            return static_cast<std::size_t>(count);
        if (count == 0) {
            Ec = boost::asio::error::eof;
            return 0;
        }
        if (errno != EINTR) {
            Ec = LastError();
            return 0;
        }
    }
}

// May send fewer bytes than From holds; the count returned tells the caller where to go on.
std::size_t DeadlineStream::WriteOnce(Pieces& From, boost::system::error_code& Ec)
{
    Ec = {};
    if (From.Bytes == 0)
        return 0;
    msghdr message {};
    message.msg_iov = From.Parts;
    message.msg_iovlen = static_cast<std::size_t>(From.Count);
    for (;;) {
        // A client that has gone must not end the program with SIGPIPE.
        const ssize_t count = ::sendmsg(descriptor, &message, MSG_NOSIGNAL);
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR) {
            Ec = LastError();
            return 0;
        }
    }
}

bool DeadlineStream::WaitFor(Direction Wanted, boost::system::error_code& Ec)
{
    for (;;) {
        // Rounded up, since 0.3 ms cut down to 0 would count as timed out too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            Ec = boost::asio::error::timed_out;
            return false;
        }
        pollfd descriptors[2] = {
            { descriptor, static_cast<short>(Wanted == Readable ? POLLIN : POLLOUT), 0 },
            { stopDescriptor, POLLIN, 0 },
        };
        const nfds_t count = (interruptible && stopDescriptor >= 0) ? 2 : 1;
        // When poll ends with nothing ready, by time or by the INT_MAX cap, the loop measures the
        // time left again.
        const int ready = ::poll(descriptors, count, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            Ec = LastError();
            return false;
        }
        // Tested before the socket, so a stop wins even when data is waiting.
        if (count == 2 && descriptors[1].revents != 0) {
            Ec = boost::asio::error::operation_aborted;
            return false;
        }
        // Errors and hang-ups count as ready: the next read or write reports them.
        if (descriptors[0].revents != 0)
            return true;
    }
}
