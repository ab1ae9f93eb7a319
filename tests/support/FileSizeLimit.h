#pragma once

#include <csignal>

#include <sys/resource.h>

// Writes beyond Limit bytes fail as on a full disk, for as long as it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t Limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &before);
        previousSignal = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limited { Limit, before.rlim_max };
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before {};
    void (*previousSignal)(int) = nullptr;
};
