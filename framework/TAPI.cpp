/*
 * Turns the line API's negative results into exceptions. TAPICheck passes results of 0 or above
 * through unchanged. For a negative result it folds the code into a number with TAPIErrorNumber
 * and asks the system for that number's text. If that text is empty it falls back to the code's
 * name through TAPIErrorText, then to the number in hex, and throws through RaiseTAPIError. None
 * of the functions keeps state between calls.
 */
#include "framework/TAPI.h"

#include <array>

#include "platform/telephony/LineApi.h"

namespace {

// The code that stands for index 0 of CodeNames; a code's index is Code - FirstNamedCode.
constexpr uint32_t FirstNamedCode = 0x80000001;

// Names of the codes from $80000001 on; null where the API names no code.
constexpr std::array<const char*, 0x5C> CodeNames = {
    "ALLOCATED",              // $80000001
    "BADDEVICEID",            //
    "BEARERMODEUNAVAIL",      //
    nullptr,                  // $80000004
    "CALLUNAVAIL",            // $80000005
    "COMPLETIONOVERRUN",      //
    "CONFERENCEFULL",         //
    "DIALBILLING",            //
    "DIALDIALTONE",           //
    "DIALPROMPT",             //
    "DIALQUIET",              //
    "INCOMPATIBLEAPIVERSION", //
    "INCOMPATIBLEEXTVERSION", // $8000000D
    nullptr,                  // $8000000E
    "INUSE",                  // $8000000F
    "INVALADDRESS",           //
    "INVALADDRESSID",         //
    "INVALADDRESSMODE",       //
    "INVALADDRESSSTATE",      //
    "INVALAPPHANDLE",         // $80000014
    "INVALAPPNAME",           //
    "INVALBEARERMODE",        //
    "INVALCALLCOMPLMODE",     //
    "INVALCALLHANDLE",        //
    "INVALCALLPARAMS",        //
    "INVALCALLPRIVILEGE",     //
    "INVALCALLSELECT",        //
    "INVALCALLSTATE",         //
    "INVALCALLSTATELIST",     //
    "INVALCARD",              //
    "INVALCOMPLETIONID",      // $8000001F
    nullptr,                  // $80000020
    "INVALCONSULTCALLHANDLE", // $80000021
    "INVALCOUNTRYCODE",       //
    "INVALDEVICECLASS",       //
    "INVALDEVICEHANDLE",      //
    "INVALDIALPARAMS",        //
    "INVALDIGITLIST",         //
    "INVALDIGITMODE",         //
    "INVALDIGITS",            //
    "INVALEXTVERSION",        //
    "INVALGROUPID",           //
    "INVALLINEHANDLE",        //
    "INVALLINESTATE",         //
    "INVALLOCATION",          //
    "INVALMEDIALIST",         //
    "INVALMEDIAMODE",         //
    "INVALMESSAGEID",         // $80000030
    nullptr,                  // $80000031
    "INVALPARAM",             // $80000032
    "INVALPARKID",            //
    "INVALPARKMODE",          //
    "INVALPOINTER",           // $80000035
    "INVALPRIVSELECT",        //
    "INVALRATE",              //
    "INVALREQUESTMODE",       // $80000038
    nullptr,                  // $80000039
    "INVALTERMINALMODE",      // $8000003A
    "INVALTIMEOUT",           //
    "INVALTONE",              //
    "INVALTONELIST",          //
    "INVALTONEMODE",          //
    "INVALTRANSFERMODE",      //
    "LINEMAPPERFAILED",       // $80000040
    "NOCONFERENCE",           //
    "NODEVICE",               //
    "NODRIVER",               //
    "NOMEM",                  //
    "NOREQUEST",              //
    "NOTOWNER",               //
    "NOTREGISTERED",          //
    "OPERATIONFAILED",        //
    "OPERATIONUNAVAIL",       //
    "RATEUNAVAIL",            //
    "RESOURCEUNAVAIL",        //
    "REQUESTOVERRUN",         //
    "STRUCTURETOOSMALL",      //
    "TARGETNOTFOUND",         //
    "TARGETSELF",             //
    "UNINITIALIZED",          // $80000050
    "USERUSERINFOTOOBIG",     //
    "REINIT",                 //
    "ADDRESSBLOCKED",         //
    "BILLINGREJECTED",        //
    "INVALFEATURE",           //
    "NOMULTIPLEINSTANCE",     //
    "INVALAGENTID",           //
    "INVALAGENTGROUP",        //
    "INVALPASSWORD",          //
    "INVALAGENTSTATE",        //
    "INVALAGENTACTIVITY",     //
    "DIALVOICEDETECT",        // $8000005C
};

} // namespace

uint32_t TAPIErrorNumber(uint32_t Code) noexcept {
    // This test comes first, so $FFFF1234 gives $1234 even though bit $10000000 is also set in it.
    if (Code > 0xFFFF0000u)
        return Code & 0xFFFFu;
    // Example: $90000003 gives $90000003 - $90000000 + $F000 = $F003.
    if (Code & 0x10000000u)
        return Code - 0x90000000u + 0xF000u;
    // Example: $80000005 gives $80000005 - $80000000 + $E000 = $E005.
    return Code - 0x80000000u + 0xE000u;
}

std::string TAPIErrorText(uint32_t Code) {
    // For a code below FirstNamedCode this unsigned difference wraps to a large value, and the
    // test below rejects it.
    const uint32_t index = Code - FirstNamedCode;
    // Example: $80000005 gives index 4, "CALLUNAVAIL"; $80000004 gives index 3, a null entry, so
    // the result is empty.
    if (Code < FirstNamedCode || index >= CodeNames.size() || !CodeNames[index])
        return std::string();
    return std::string("TAPI error: LINEERR_") + CodeNames[index];
}

int32_t TAPICheck(int32_t Result) {
    if (Result >= 0)
        return Result;
    // A negative Result has its top bit set, so as unsigned it is $80000000 or more.
    const auto code = static_cast<uint32_t>(Result);
    const uint32_t number = TAPIErrorNumber(code);
    // The system is asked with the folded number, while the name lookup below uses the raw code.
    std::string msg = TrimSystemText(lineSystemErrorText(number));
    if (msg.empty())
        msg = TAPIErrorText(code);
    if (msg.empty())
        msg = Format("TAPI error: %X", number);
    // RaiseTAPIError never returns, so this path needs no return value.
    RaiseTAPIError(msg);
}

void RaiseTAPIError(const std::string& Msg) {
    throw ETAPIError(Msg);
}
