#pragma once

#include <string>

namespace eusign {

// Takes every entry of this thread's OpenSSL error queue, oldest first, as one line of text:
// "library: function: reason (details)" per entry, entries separated by "; ". The queue is left
// empty. Empty text when the queue was.
std::string TakeOpenSslErrors();

} // namespace eusign
