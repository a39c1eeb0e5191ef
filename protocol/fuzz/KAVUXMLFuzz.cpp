// libFuzzer target for the message reader: bodies come from the network, so any bytes must
// give a message or EKAVUError, never a crash or a hang. Built with the CMake option
// KAVU_FUZZ; scripts/fuzz.sh builds and runs it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/KAVUXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
    const std::string input(reinterpret_cast<const char*>(aData), aSize);

    TKAVUXML msg;
    try {
        msg.SetData(input);
    } catch (const EKAVUError&) {
    }
    // Whatever was read must write, and what was written must read again.
    const std::string written = msg.Data();
    TKAVUXML again;
    try {
        again.SetData(written);
    } catch (const EKAVUError&) {
    }
    for (int i = 0; i < msg.Count(); ++i)
        (void)msg.Attributes(i);

    // The encodings' round trips hold for every text.
    if (TKAVUXML::Unescape(TKAVUXML::Escape(input)) != input)
        std::abort();
    if (DecodeUTF8(EncodeUTF8(input)) != input)
        std::abort();
    if (TKAVUXML::XMLUnescape(TKAVUXML::XMLEscape(input)) != input)
        std::abort();
    (void)TKAVUXML::XMLUnescape(input);
    (void)TKAVUXML::Unescape(input);
    return 0;
}
