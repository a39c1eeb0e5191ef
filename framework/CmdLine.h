// Command-line switch lookup: switches begin with "-" or "/" and match by prefix.
#pragma once

#include <cstdint>
#include <string>

enum TSwitchOption : uint16_t {
    soCaseSensitive = 0x01, // compare the switch name with its letter case
    soUpperValue = 0x02,    // with soConvertValue: the value in ASCII upper case
    soLowerValue = 0x04,    // with soConvertValue and without soUpperValue: lower case
    soContinue = 0x08,      // search from SwitchIndex instead of from parameter 1
    soConvertValue = 0x10,  // apply soUpperValue or soLowerValue to the value
};

// A set of TSwitchOption bits.
class TSwitchOptions {
public:
    constexpr TSwitchOptions() noexcept = default;
    constexpr TSwitchOptions(TSwitchOption aOption) noexcept : FBits(aOption) {}
    constexpr bool Contains(TSwitchOption aOption) const noexcept { return (FBits & aOption) != 0; }
    constexpr uint16_t Bits() const noexcept { return FBits; }
    friend constexpr TSwitchOptions operator|(TSwitchOptions A, TSwitchOptions B) noexcept {
        TSwitchOptions r;
        r.FBits = static_cast<uint16_t>(A.FBits | B.FBits);
        return r;
    }
    friend constexpr bool operator==(TSwitchOptions, TSwitchOptions) noexcept = default;

private:
    uint16_t FBits = 0;
};

constexpr TSwitchOptions operator|(TSwitchOption A, TSwitchOption B) noexcept {
    return TSwitchOptions(A) | TSwitchOptions(B);
}

// Index of the parameter examined last (0 at start). After a success it is the matching
// parameter; after a failed search from parameter 1 it is ParamCount() + 1.
// Main thread only.
extern int SwitchIndex;

// Finds a parameter "-Switch..." or "/Switch..."; an empty Switch finds the next parameter
// that begins with neither "-" nor "/".
bool FindSwitch(const std::string& Switch, TSwitchOptions Options = {});

// As FindSwitch, and returns what follows the switch name (the whole parameter for an
// empty Switch). Value is changed only when the switch is found.
bool GetSwitchValue(const std::string& Switch, TSwitchOptions Options, std::string& Value);
