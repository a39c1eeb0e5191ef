// The programs' text is 8-bit (each byte a Latin-1 character); Qt's is Unicode.
#pragma once

#include <QString>
#include <string>

inline QString QStr(const std::string& S) {
    return QString::fromLatin1(S.data(), static_cast<qsizetype>(S.size()));
}

// Characters beyond Latin-1 become "?".
inline std::string StrOf(const QString& S) {
    const QByteArray b = S.toLatin1();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}
