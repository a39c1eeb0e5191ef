// Run-time basics: the exception hierarchy every unit raises through, text formatting,
// integer parsing in the run-time library's syntax and a few file-name helpers.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Base of every exception of the system: it carries a message text only.
class Exception : public std::exception {
public:
    explicit Exception(std::string aMessage) : FMessage(std::move(aMessage)) {}
    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string aMessage) { FMessage = std::move(aMessage); }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// The silent abort: ends an operation without an error dialog.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
    using Exception::Exception;
};

class EConvertError : public Exception {
    using Exception::Exception;
};
class EListError : public Exception {
    using Exception::Exception;
};
class ERangeError : public Exception {
public:
    ERangeError() : Exception("Range check error") {}
};
class EAbstractError : public Exception {
public:
    EAbstractError() : Exception("Abstract Error") {}
};
class EStreamError : public Exception {
    using Exception::Exception;
};
class EFCreateError : public EStreamError {
    using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
    EReadError() : EStreamError("Stream read error") {}
};
class EWriteError : public EStreamError {
public:
    EWriteError() : EStreamError("Stream write error") {}
};
// A failed system call outside the stream classes.
class EOSError : public Exception {
public:
    EOSError(std::string aMessage, int aErrorCode)
        : Exception(std::move(aMessage)), FErrorCode(aErrorCode) {}
    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

// printf-style formatting into a std::string.
std::string Format(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an error number (errno), without trailing full stop.
std::string SysErrorMessage(int aError);
// A system's message text without the trailing blanks, control characters and full stops it
// ends with.
std::string TrimSystemText(std::string aText);

// Integer text in the run-time library's syntax: optional blanks in front, an optional
// sign, then decimal digits or "$", "x", "X", "0x", "0X" and hexadecimal digits.
// Decimal values must fit the signed type; hexadecimal ones may use the whole bit width.
bool TryStrToInt(const std::string& S, int32_t& aValue);
// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c) noexcept;
// Reads integer text in that syntax as far as it goes (aBits 32 or 64): Magnitude holds the
// digits read before the first character that breaks the syntax or before the digit that
// would leave the range; Complete tells whether the whole text was a valid integer.
struct TIntScan {
    uint64_t Magnitude = 0;
    bool Negative = false;
    bool Hex = false;
    bool Complete = false;
};
TIntScan ScanInt(const std::string& S, int aBits) noexcept;
bool TryStrToInt64(const std::string& S, int64_t& aValue);
int32_t StrToIntDef(const std::string& S, int32_t aDefault);
std::string IntToStr(int64_t aValue);

// File names.
bool FileExists(const std::string& aName);
std::string ExpandFileName(const std::string& aName);
// Replaces the extension of the last path component (adds one where there is none).
std::string ChangeFileExt(const std::string& aName, const std::string& aExt);
