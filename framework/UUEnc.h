// Lenient stream decoder for UU, Base64 and quoted-printable text.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/core/Classes.h"

// Called at the start of every step with the source's position and size (low 32 bits).
using TDecodeProgressEvent = std::function<void(int32_t Position, int32_t Size)>;

inline constexpr uint8_t dmUU = 0;
inline constexpr uint8_t dmBase64 = 1;
inline constexpr uint8_t dmQuotedPrintable = 2;

// Decodes Src from its position to its end into Dst at its position. Bad input is
// skipped or mapped, never reported; errors of the streams themselves pass through.
void DecodeStream(TStream& Src, TStream& Dst, uint8_t Mode,
                  const TDecodeProgressEvent& OnProgress = nullptr);
