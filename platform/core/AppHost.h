// What units without a GUI need of the program's application object: the title it registers
// and shows, and its handler for exceptions that escape a callback. The application object
// installs itself here; without one the title is empty and such an exception's message goes
// to the standard error stream.
#pragma once

#include <exception>
#include <optional>
#include <string>

class TApplicationHost {
public:
    virtual std::string Title() const = 0;
    // Reports an exception that nobody else may see; must not throw.
    virtual void HandleException(std::exception_ptr aError) noexcept = 0;

protected:
    ~TApplicationHost() = default;
};

// Installs the host (null removes it). The host must outlive its installation.
void SetApplicationHost(TApplicationHost* aHost) noexcept;

std::string ApplicationTitle();
// Called inside a catch block it reports the exception being handled.
void HandleApplicationException(std::exception_ptr aError = std::current_exception()) noexcept;

// The text that reports aError: its message, "Unknown exception" for one that is no
// std::exception, nothing for the silent EAbort (and for a null aError).
std::optional<std::string> ExceptionMessage(std::exception_ptr aError);
