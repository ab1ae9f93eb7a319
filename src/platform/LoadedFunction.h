#pragma once

#include <dlfcn.h>

#include <string>

// Libraries that only some runs need are loaded with dlopen when first needed, not with the program.
namespace loaded {

// Finds Name in the library of Handle or in the libraries it was linked with, and keeps it in
// Into; false, with the reason in Error, when there is no such function.
template <typename Function> bool Find(void* Handle, const char* Name, Function& Into, std::string& Error)
{
    void* found = dlsym(Handle, Name);
    if (found == nullptr) {
        Error = std::string("у бібліотеці немає функції ") + Name;
        return false;
    }
    // dlsym gives the address as a data pointer; POSIX guarantees it converts to a function pointer.
    Into = reinterpret_cast<Function>(found);
    return true;
}

// Loads File at once and for the process's life; nothing, with the reason in Error, when it cannot.
inline void* Open(const char* File, std::string& Error)
{
    void* handle = dlopen(File, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        Error = reason != nullptr ? reason : File;
    }
    return handle;
}

} // namespace loaded
