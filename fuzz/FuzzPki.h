#pragma once

// What the signature and key file fuzzers share with the maker of their seeds: the certificate
// authority they trust, the data the seed signatures sign and the password of the seed key files.
namespace fuzzpki {

// The folder holding the trusted CA certificate (made by make_signature_seeds).
inline constexpr char TrustedFolder[] = QUILLMARK_FUZZ_DIR "/trusted-ca";

// The data every detached seed signature was made over.
inline constexpr char SignedData[] = "Договір 17/2026: оплата 1200,00 грн";

// The password of the seed key files, UTF-8 (the fuzzer hands it to the library in Windows-1251).
inline constexpr char KeyPassword[] = "Фазинг-Пароль 7";

} // namespace fuzzpki
