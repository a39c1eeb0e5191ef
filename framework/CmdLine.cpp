/*
 * Scans the command-line parameters for a switch by prefix; SwitchIndex carries the position
 * between calls, so GetSwitchValue reads the parameter FindSwitch stopped at, and soContinue
 * resumes from it.
 */
#include "framework/CmdLine.h"

#include "framework/AuxStr.h"
#include "platform/core/CommandLine.h"

int SwitchIndex = 0;

bool FindSwitch(const std::string& Switch, TSwitchOptions Options) {
    if (!Options.Contains(soContinue))
        SwitchIndex = 1;
    const bool caseSensitive = Options.Contains(soCaseSensitive);
    const std::string name = caseSensitive ? Switch : UpperStr(Switch);
    const int count = ParamCount();
    while (SwitchIndex <= count) {
        const std::string p = ParamStr(SwitchIndex);
        bool match;
        if (!p.empty() && (p[0] == '-' || p[0] == '/')) {
            // The parameter must hold the whole name after its '-' or '/'; "-I" does not match
            // "I:".
            if (name.empty() || p.size() - 1 < name.size()) {
                match = false;
            } else {
                std::string head = p.substr(1, name.size());
                match = (caseSensitive ? head : UpperStr(head)) == name;
            }
        } else {
            // A parameter without a sign matches only an empty Switch.
            match = name.empty();
        }
        if (match)
            return true;
        ++SwitchIndex;
    }
    return false;
}

bool GetSwitchValue(const std::string& Switch, TSwitchOptions Options, std::string& Value) {
    if (!FindSwitch(Switch, Options))
        return false;
    std::string v = ParamStr(SwitchIndex);
    // Drops the sign and the name: "-I:x.ini" searched as "I:" leaves "x.ini".
    if (!Switch.empty())
        v.erase(0, Switch.size() + 1);
    if (Options.Contains(soConvertValue)) {
        if (Options.Contains(soUpperValue))
            v = UpperStr(v);
        else if (Options.Contains(soLowerValue))
            v = LowerStr(v);
    }
    Value = std::move(v);
    return true;
}
