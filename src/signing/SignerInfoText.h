#pragma once

#include <QString>

class SignatureLibrary;
struct SignerInfo;

// The signer-information text: 20 lines "key":"value" from the signer record of a verification,
// separated by CR LF, the last ("Time") without a line break. Empty when the record is not
// filled. The record's texts go back to the library in every case.
QString FormatSignerInfo(SignatureLibrary& Library, SignerInfo& Info);
