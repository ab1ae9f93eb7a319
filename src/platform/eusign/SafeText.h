#pragma once

#include <string>
#include <string_view>

namespace eusign {

// Text from outside (a certificate's names, OpenSSL's messages) made fit for one line: every
// control character (C0, DEL, C1, the Unicode line and paragraph separators) becomes '?', as the
// journal replaces them. Other bytes, malformed UTF-8 included, stay as they are.
std::string SafeText(std::string_view Utf8);

} // namespace eusign
