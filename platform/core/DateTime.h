// Date-times as days since 1899-12-30 with the time as the fraction, local time.
#pragma once

#include <cstdint>
#include <string>

using TDateTime = double;

bool TryEncodeDate(int aYear, int aMonth, int aDay, TDateTime& aDate);
bool TryEncodeTime(int aHour, int aMin, int aSec, int aMSec, TDateTime& aTime);
// Raise EConvertError for a date or time that does not exist.
TDateTime EncodeDate(int aYear, int aMonth, int aDay);
TDateTime EncodeTime(int aHour, int aMin, int aSec, int aMSec);

struct TDateTimeParts {
    int Year, Month, Day, Hour, Min, Sec, MSec;
};
// Rounded to the millisecond; values below zero decode as 0.
TDateTimeParts DecodeDateTime(TDateTime aValue);

// The current local date and time, from the clock that SetNowFunction installed.
TDateTime Now();
using TNowFunction = TDateTime (*)();
// Installs a clock (tests); nullptr restores the system clock.
void SetNowFunction(TNowFunction aFunction);

// The default date-time text: "yyyy-mm-dd hh:nn:ss", the time left out when it is 00:00:00.
std::string DateTimeToStr(TDateTime aValue);
