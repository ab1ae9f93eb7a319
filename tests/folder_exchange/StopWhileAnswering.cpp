// Loaded into the real program (LD_PRELOAD) by the crash tests: stops the program for good at one
// moment of its answer to a folder request, so that the test can kill it there.
//   QUILLMARK_TEST_STOP_AT=claim   right after the request was claimed (renamed aside)
//   QUILLMARK_TEST_STOP_AT=answer  after half the answer's bytes were written
// On stopping, the file QUILLMARK_TEST_STOP_MARK is created; the program then waits to be killed.
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool StopsAt(const char* Moment)
{
    const char* at = std::getenv("QUILLMARK_TEST_STOP_AT");
    return at != nullptr && std::strcmp(at, Moment) == 0;
}

[[noreturn]] void Stop()
{
    if (const char* mark = std::getenv("QUILLMARK_TEST_STOP_MARK"))
        ::close(::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (;;)
        ::pause();
}

std::string PathOf(int Fd)
{
    char path[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(Fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

template <typename Function> Function Next(const char* Name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, Name));
}

ssize_t WriteAnswer(const char* Name, int Fd, const void* Bytes, size_t Count, off_t Offset)
{
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    static const Pwrite next = Next<Pwrite>(Name);
    if (StopsAt("answer") && Count > 1 && PathOf(Fd).find("/.answer.") != std::string::npos) {
        next(Fd, Bytes, Count / 2, Offset);
        Stop();
    }
    return next(Fd, Bytes, Count, Offset);
}

} // namespace

// Under names of their own, given the library's names in the symbol table: the library's headers
// declare those names already.
extern "C" {

int StopAfterRename(int FromDir, const char* From, int ToDir, const char* To, unsigned int Flags) __asm__(
    "renameat2");
ssize_t StopInPwrite(int Fd, const void* Bytes, size_t Count, off_t Offset) __asm__("pwrite");
ssize_t StopInPwrite64(int Fd, const void* Bytes, size_t Count, off_t Offset) __asm__("pwrite64");

__attribute__((visibility("default"))) int StopAfterRename(
    int FromDir, const char* From, int ToDir, const char* To, unsigned int Flags)
{
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
    static const Renameat2 next = Next<Renameat2>("renameat2");
    const int result = next(FromDir, From, ToDir, To, Flags);
    if (result == 0 && StopsAt("claim") && std::strstr(To, ".taken-") != nullptr)
        Stop();
    return result;
}

__attribute__((visibility("default"))) ssize_t StopInPwrite(
    int Fd, const void* Bytes, size_t Count, off_t Offset)
{
    return WriteAnswer("pwrite", Fd, Bytes, Count, Offset);
}

__attribute__((visibility("default"))) ssize_t StopInPwrite64(
    int Fd, const void* Bytes, size_t Count, off_t Offset)
{
    return WriteAnswer("pwrite64", Fd, Bytes, Count, Offset);
}
}
