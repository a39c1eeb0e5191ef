#include "framework/UUEnc.h"

#include "framework/AuxStr.h"

namespace {

bool IsUpperHexDigit(uint8_t C) {
    return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F');
}

uint8_t ReadByte(TStream& Src) {
    uint8_t c = 0;
    Src.ReadBuffer(&c, 1);
    return c;
}

int Base64Value(uint8_t C) {
    if (C >= 'A' && C <= 'Z')
        return C - 'A';
    if (C >= 'a' && C <= 'z')
        return C - 'a' + 26;
    if (C >= '0' && C <= '9')
        return C - '0' + 52;
    if (C == '+')
        return 62;
    if (C == '/')
        return 63;
    return 64;
}

// One byte or one "=" escape; returns the number of bytes put into aOut.
int QuotedPrintableUnit(TStream& Src, uint8_t* aOut) {
    uint8_t c = ReadByte(Src);
    if (c == '=') {
        // Too short for an escape: the "=" goes, a byte after it is read as ordinary.
        if (Src.Size() - Src.Position() < 2)
            return 0;
        uint8_t h[2];
        Src.ReadBuffer(h, 2);
        if (!IsUpperHexDigit(h[0]) || !IsUpperHexDigit(h[1]))
            return 0;
        std::string hex{HexPrefix, static_cast<char>(h[0]), static_cast<char>(h[1])};
        aOut[0] = static_cast<uint8_t>(HexStrToInt(hex));
        return 1;
    }
    if (c < 0x20)
        return 0;
    aOut[0] = c;
    return 1;
}

// One group of up to four 6-bit values; aLineCount carries the UU line across groups.
int GroupUnit(TStream& Src, uint8_t Mode, int& aLineCount, uint8_t* aOut) {
    int group[4];
    int n = 0;
    while (n < 4 && Src.Position() < Src.Size()) {
        uint8_t c = ReadByte(Src);
        if (c <= 0x20 && aLineCount <= 0)
            continue;
        int v = Mode == dmUU ? static_cast<uint8_t>(c - 0x20) : Base64Value(c);
        if (Mode == dmUU && aLineCount <= 0)
            aLineCount = v; // the line's length character
        else
            group[n++] = v;
    }
    if (Mode == dmUU && aLineCount > 0)
        aLineCount -= 3;
    if (Mode == dmBase64)
        while (n > 0 && group[n - 1] == 64)
            --n;
    int count = 0;
    if (n >= 2)
        aOut[count++] = static_cast<uint8_t>(4 * group[0] + group[1] / 16);
    if (n >= 3)
        aOut[count++] = static_cast<uint8_t>(16 * group[1] + group[2] / 4);
    if (n >= 4)
        aOut[count++] = static_cast<uint8_t>(64 * group[2] + group[3]);
    return count;
}

} // namespace

void DecodeStream(TStream& Src, TStream& Dst, uint8_t Mode,
                  const TDecodeProgressEvent& OnProgress) {
    int lineCount = 0;
    uint8_t out[3];
    while (Src.Position() < Src.Size()) {
        if (OnProgress)
            OnProgress(static_cast<int32_t>(static_cast<uint32_t>(Src.Position())),
                       static_cast<int32_t>(static_cast<uint32_t>(Src.Size())));
        // Unknown modes decode with the Base64 alphabet, keeping trailing fill values.
        int count = Mode == dmQuotedPrintable ? QuotedPrintableUnit(Src, out)
                                              : GroupUnit(Src, Mode, lineCount, out);
        if (count > 0)
            Dst.WriteBuffer(out, count);
    }
}
