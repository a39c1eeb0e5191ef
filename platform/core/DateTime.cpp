/*
 * Converts between calendar dates, clock times and TDateTime values through a day count since
 * 1970-01-01, computed in 400-year cycles of 146097 days. Epoch1899 shifts that count to the
 * 1899-12-30 base. Now reads its clock from an atomic function pointer, so a test clock can be
 * installed or removed while other threads call it.
 */
#include "platform/core/DateTime.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>

#include "platform/core/SysUtils.h"

namespace {

constexpr int64_t MSecsPerDay = 86400000;

bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Days from 0001-01-01 to the given date (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
    // Counts years from March, so the leap day falls at the end of a year; January and February
    // belong to the year before.
    y -= m <= 2;
    // Subtracting 399 first makes the division round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day within the March-based year: March 1 gives 0, and January 1 gives (153*10+2)/5 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468; // days since 1970-01-01
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Subtracting this turns a 1970-based count into TDateTime days; for example, 1899-12-31 encodes
// as 1.
const int64_t Epoch1899 = DaysFromCivil(1899, 12, 30);

TDateTime SystemNow() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm holds only whole seconds, so the milliseconds come from the clock value itself.
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    TDateTime d = 0, tt = 0;
    // The results are not checked; a part that fails to encode stays 0.
    TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, d);
    TryEncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, ms, tt);
    return d + tt;
}

std::atomic<TNowFunction> gNow{nullptr};

} // namespace

bool TryEncodeDate(int aYear, int aMonth, int aDay, TDateTime& aDate) {
    if (aYear < 1 || aYear > 9999 || aMonth < 1 || aMonth > 12 || aDay < 1 ||
        aDay > DaysInMonth(aYear, aMonth))
        return false;
    aDate = static_cast<TDateTime>(DaysFromCivil(aYear, aMonth, aDay) - Epoch1899);
    return true;
}

bool TryEncodeTime(int aHour, int aMin, int aSec, int aMSec, TDateTime& aTime) {
    if (aHour < 0 || aHour > 23 || aMin < 0 || aMin > 59 || aSec < 0 || aSec > 59 || aMSec < 0 ||
        aMSec > 999)
        return false;
    // For example, 12:00:00.000 is 43200000 ms, which gives 0.5 of a day.
    aTime = static_cast<TDateTime>(((aHour * 60 + aMin) * 60 + aSec) * 1000 + aMSec) / MSecsPerDay;
    return true;
}

TDateTime EncodeDate(int aYear, int aMonth, int aDay) {
    TDateTime d = 0;
    if (!TryEncodeDate(aYear, aMonth, aDay, d))
        throw EConvertError("Invalid argument to date encode");
    return d;
}

TDateTime EncodeTime(int aHour, int aMin, int aSec, int aMSec) {
    TDateTime t = 0;
    if (!TryEncodeTime(aHour, aMin, aSec, aMSec, t))
        throw EConvertError("Invalid argument to time encode");
    return t;
}

TDateTimeParts DecodeDateTime(TDateTime aValue) {
    // Written as !(aValue > 0) so that NaN also becomes 0.
    if (!(aValue > 0))
        aValue = 0;
    // Rounding before splitting carries 23:59:59.9996 over to 00:00:00.000 of the next day instead
    // of giving 1000 ms.
    int64_t total = std::llround(aValue * MSecsPerDay);
    int64_t days = total / MSecsPerDay;
    int64_t ms = total % MSecsPerDay;
    TDateTimeParts p{};
    CivilFromDays(days + Epoch1899, p.Year, p.Month, p.Day);
    p.MSec = static_cast<int>(ms % 1000);
    ms /= 1000;
    p.Sec = static_cast<int>(ms % 60);
    ms /= 60;
    p.Min = static_cast<int>(ms % 60);
    p.Hour = static_cast<int>(ms / 60);
    return p;
}

TDateTime Now() {
    // A null pointer means no clock is installed, so the system clock is used.
    TNowFunction f = gNow.load();
    return f ? f() : SystemNow();
}

void SetNowFunction(TNowFunction aFunction) {
    gNow.store(aFunction);
}

std::string DateTimeToStr(TDateTime aValue) {
    TDateTimeParts p = DecodeDateTime(aValue);
    std::string s = Format("%04d-%02d-%02d", p.Year, p.Month, p.Day);
    // Milliseconds are neither printed nor considered when deciding whether the time appears.
    if (p.Hour != 0 || p.Min != 0 || p.Sec != 0)
        s += Format(" %02d:%02d:%02d", p.Hour, p.Min, p.Sec);
    return s;
}
