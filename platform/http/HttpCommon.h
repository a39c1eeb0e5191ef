// What the HTTP client and server share: their exceptions, the header line list, the TLS
// settings and the reason phrases of the status codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/SysUtils.h"

// A transport failure: connect, read, write, TLS handshake, a connection that ended.
// ErrorCode() is the system's error number where there is one, else 0.
class ESocketError : public Exception {
public:
    explicit ESocketError(std::string aMessage, int aErrorCode = 0)
        : Exception(std::move(aMessage)), FErrorCode(aErrorCode) {}
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

// No data within the read timeout.
class EReadTimeout : public ESocketError {
public:
    using ESocketError::ESocketError;
};

// The connection was not made within the connect timeout.
class EConnectTimeout : public ESocketError {
public:
    using ESocketError::ESocketError;
};

// The peer closed the connection in the middle of an exchange.
class EConnClosedGracefully : public ESocketError {
public:
    using ESocketError::ESocketError;
};

// The TLS handshake failed, a failed certificate check included.
class ETlsError : public ESocketError {
public:
    using ESocketError::ESocketError;
};

// TLS settings that cannot be used: a method outside 0..4, a file that does not load, a key
// that does not fit its certificate.
class ETlsConfigError : public Exception {
public:
    using Exception::Exception;
};

// An HTTP protocol error: a status outside 2xx (ErrorCode() is the status, the message the
// status line as received), or an answer that is not HTTP (ErrorCode() 0).
class EHttpError : public Exception {
public:
    EHttpError(int aErrorCode, std::string aMessage)
        : Exception(std::move(aMessage)), FErrorCode(aErrorCode) {}
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

// Header lines "Name: value" in their order. Names match ignoring ASCII letter case.
class TIdHeaderList {
public:
    int Count() const noexcept { return static_cast<int>(FLines.size()); }
    const std::string& Strings(int aIndex) const;
    const std::string& operator[](int aIndex) const { return Strings(aIndex); }
    void Add(const std::string& aLine) { FLines.push_back(aLine); }
    void Add(std::string&& aLine) { FLines.push_back(std::move(aLine)); }
    // Appends "Name: value".
    void Add(std::string_view aName, std::string_view aValue);
    void Clear() noexcept { FLines.clear(); }

    // The name of line aIndex (text before the first ":", trimmed) and its value (text after
    // it, without surrounding blanks and tabs).
    std::string Names(int aIndex) const;
    std::string ValueFromIndex(int aIndex) const;
    int IndexOfName(const std::string& aName) const;
    // The value of the first line with that name; empty when there is none.
    std::string Values(const std::string& aName) const;
    // Replaces the value of the first line with that name and removes the others with it, or
    // appends a line; an empty value removes every line with that name.
    void SetValue(const std::string& aName, const std::string& aValue);

    // Every line followed by CR LF.
    std::string Text() const;
    const std::vector<std::string>& Lines() const noexcept { return FLines; }

private:
    std::vector<std::string> FLines;
};

// Appends an HTTP head to aOut: aFirstLine (request or status line), the header lines and
// the empty line that ends the head, each followed by CR LF. Room for aRoomAfter more bytes
// (the body that follows) is reserved with it.
void AppendHead(std::string& aOut, std::string_view aFirstLine, const TIdHeaderList& aHeaders,
                size_t aRoomAfter = 0);

// TLS of one client or server. Method: 0 plain; 1..4 TLS negotiated by OpenSSL with TLS 1.2
// as the lowest version (the old numbering of the settings files is kept); anything else is
// refused when the connection is opened or the server started. Files are PEM.
struct TIdSSLOptions {
    int Method = 0;
    std::string CertFile;
    std::string KeyFile; // empty: the key is read from CertFile
    std::string RootCertFile;

    bool UseTls() const noexcept { return Method != 0; }
    friend bool operator==(const TIdSSLOptions&, const TIdSSLOptions&) = default;
};

// The method of a TLS method setting as a settings file holds it: 0 when empty, else an
// integer 0..4. Raises ETlsConfigError for anything else ("abc" is no way to say plain), with
// the message the connection's own check gives for a number outside 0..4.
int SslMethodFromText(const std::string& aText);

// The reason phrase that goes with a status code, as KAVU peers write them ("OK", "Not
// Found", "Method not allowed", "Request Entity To Long", ...); "Unknown Response Code" for a
// code without one.
std::string HTTPReasonPhrase(int aCode);
