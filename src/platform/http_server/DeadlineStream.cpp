#include "platform/http_server/DeadlineStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>

DeadlineStream::DeadlineStream(boost::asio::ip::tcp::socket& Socket, int StopDescriptor)
    : socket(Socket)
    , stopDescriptor(StopDescriptor)
    , deadline(Clock::now())
{
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
}

void DeadlineStream::SetDeadline(std::chrono::milliseconds FromNow, bool Interruptible)
{
    deadline = Clock::now() + FromNow;
    interruptible = Interruptible;
}

bool DeadlineStream::WaitFor(Direction Wanted, boost::system::error_code& Ec)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            Ec = boost::asio::error::timed_out;
            return false;
        }
        pollfd descriptors[2] = {
            { socket.native_handle(), static_cast<short>(Wanted == Readable ? POLLIN : POLLOUT), 0 },
            { stopDescriptor, POLLIN, 0 },
        };
        const nfds_t count = (interruptible && stopDescriptor >= 0) ? 2 : 1;
        const int ready = ::poll(descriptors, count, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            Ec = boost::system::error_code(errno, boost::system::system_category());
            return false;
        }
        if (count == 2 && descriptors[1].revents != 0) {
            Ec = boost::asio::error::operation_aborted;
            return false;
        }
        // Errors and hang-ups count as ready: the next read or write reports them.
        if (descriptors[0].revents != 0)
            return true;
    }
}
