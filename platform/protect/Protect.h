// Protection of a stored secret for the user account that runs the program: AES-256-GCM
// with a random key kept in the account's configuration folder.
#pragma once

#include <string>

#include "platform/core/SysUtils.h"

// A value that cannot be protected or turned back (no key, another account's key, damaged).
class EProtectError : public Exception {
public:
    using Exception::Exception;
};

// The prefix that marks a protected value; text without it is taken as plain.
extern const char* const ProtectedPrefix; // "KAVUPROT1:"

// The key file: $XDG_CONFIG_HOME/KAVUClnt/password.key, or ~/.config/KAVUClnt/... when
// XDG_CONFIG_HOME is unset or empty. Raises EProtectError when neither can be found. Each
// read of the key removes the new files that creations of it, killed half-way, left.
std::string ProtectKeyFileName();

// The protected text form of aPlain. Creates the key (folder 0700, file 0600) on first use;
// raises EProtectError when it cannot, so a secret is never stored in the clear by mistake.
std::string ProtectPassword(const std::string& aPlain);

// The plain text of a protected value; a value without the prefix is returned unchanged.
// Raises EProtectError when a protected value cannot be turned back.
std::string UnprotectPassword(const std::string& aStored);

// Whether aStored carries the prefix of a protected value.
bool IsProtectedPassword(const std::string& aStored) noexcept;
