/*
 * Gives code 1000 its own message and any other code, 0 included, a general one.
 */
#include "key/UnavailableSignatureLibrary.h"

#include "platform/codepage/Cp1251.h"

#include <string>

const char* UnavailableSignatureLibrary::EUGetErrorDesc(int Code)
{
    // Static, so the returned pointers outlive the call.
    static const std::string notAvailable
        = cp1251::FromUtf8("Бібліотеку підпису не підключено до цієї збірки програми");
    static const std::string unknown = cp1251::FromUtf8("Невідома помилка");
    return Code == NotAvailable ? notAvailable.c_str() : unknown.c_str();
}
