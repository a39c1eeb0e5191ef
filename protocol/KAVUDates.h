// Date-times on the wire: sent as "yymmddhhnnssz" (z: milliseconds without leading zeros)
// or "-" for none, received as twelve digits "yymmddhhnnss" (year 2000 + yy).
#pragma once

#include <string>

#include "platform/core/DateTime.h"

// 0 gives "-"; any other value its local date and time.
std::string FormatProtocolDate(TDateTime aValue);
// Never raises: a date part that does not parse or exist counts 0, and so does a bad time
// part; an empty text gives 0.
TDateTime ParseProtocolDate(const std::string& S);
