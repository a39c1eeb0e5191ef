// The protocol's error codes with their texts: one table of pairs per answer.
#pragma once

#include <cstdint>
#include <span>

struct TKAVUErrorText {
    int32_t Code;
    const char* Text;
};
using TKAVUErrorTable = std::span<const TKAVUErrorText>;

extern const TKAVUErrorTable HelloErrors;   // hello_rsp, err_code
extern const TKAVUErrorTable ByErrors;      // by_rsp, err_code: none, every code is unknown
extern const TKAVUErrorTable ScoreErrors;   // sco_rsp, err_code
extern const TKAVUErrorTable DisplayErrors; // dsp_rsp, error
extern const TKAVUErrorTable NickErrors;    // nick_rsp, err_code (every action)
extern const TKAVUErrorTable SendErrors;    // snd_rsp, err_code below 400
