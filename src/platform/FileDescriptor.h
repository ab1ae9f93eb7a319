#pragma once

#include <utility>

#include <unistd.h>

// Owns a file descriptor (or none: -1) and closes it when it goes out of scope.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int Fd)
        : fd(Fd)
    {
    }
    FileDescriptor(FileDescriptor&& Other) noexcept
        : fd(std::exchange(Other.fd, -1))
    {
    }
    FileDescriptor& operator=(FileDescriptor&& Other) noexcept
    {
        if (this != &Other) {
            Close();
            fd = std::exchange(Other.fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Close(); }

    int Get() const { return fd; }
    // Closes now and reports the result, which for a written file can be a late write error.
    int Close()
    {
        if (fd < 0)
            return 0;
        const int result = ::close(fd);
        fd = -1;
        return result;
    }

private:
    int fd = -1;
};
