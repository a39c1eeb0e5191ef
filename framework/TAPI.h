// Failure codes of the telephony line API turned into exceptions with readable texts.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/SysUtils.h"

class ETAPIError : public Exception {
public:
    using Exception::Exception;
};

// A failure code as a 16-bit number: codes above $FFFF0000 give their low 16 bits, codes with
// bit $10000000 give Code - $90000000 + $F000, all others Code - $80000000 + $E000.
uint32_t TAPIErrorNumber(uint32_t Code) noexcept;

// "TAPI error: LINEERR_<name>" for the line API's named codes, empty for every other code.
std::string TAPIErrorText(uint32_t Code);

// Returns Result when it is 0 or above; raises ETAPIError for a negative Result, with the
// system's text for its number, else the code's name, else "TAPI error: <number in hex>".
int32_t TAPICheck(int32_t Result);

[[noreturn]] void RaiseTAPIError(const std::string& Msg);
