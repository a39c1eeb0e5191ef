/*
 * Converts date-times to and from the compact digit text of the protocol. Formatting writes
 * two-digit fields from DecodeDateTime. Parsing reads two-digit pairs and adds a date part to a
 * time part, and each part falls back to 0 on its own.
 */
#include "protocol/KAVUDates.h"

#include "platform/core/SysUtils.h"

std::string FormatProtocolDate(TDateTime aValue) {
    if (aValue == 0)
        return "-";
    const TDateTimeParts p = DecodeDateTime(aValue);
    // Years are taken modulo 100 and milliseconds have no padding, so 2024-03-05 10:07:09.045
    // gives "24030510070945".
    return Format("%.2d%.2d%.2d%.2d%.2d%.2d%d", p.Year % 100, p.Month, p.Day, p.Hour, p.Min, p.Sec,
                  p.MSec);
}

namespace {

// The number in the two characters from aStart (counted from 0); false when they are
// missing or not a number.
bool Pair(const std::string& S, size_t aStart, int& aValue) {
    if (S.size() < aStart + 2)
        return false;
    int32_t v = 0;
    if (!TryStrToInt(S.substr(aStart, 2), v))
        return false;
    aValue = v;
    return true;
}

} // namespace

TDateTime ParseProtocolDate(const std::string& S) {
    if (S.empty())
        return 0;
    TDateTime date = 0;
    int yy, mm, dd;
    if (!Pair(S, 0, yy) || !Pair(S, 2, mm) || !Pair(S, 4, dd) ||
        !TryEncodeDate(2000 + yy, mm, dd, date))
        date = 0;
    TDateTime time = 0;
    int hh, nn, ss;
    if (!Pair(S, 6, hh) || !Pair(S, 8, nn) || !Pair(S, 10, ss) ||
        !TryEncodeTime(hh, nn, ss, 0, time))
        time = 0;
    return date + time;
}
