// Small pure text routines on 8-bit strings; none of them raises on any input.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char HexPrefix = '$';
inline constexpr char HexDigits[] = "0123456789ABCDEF";

std::string UpperStr(const std::string& S);
std::string LowerStr(const std::string& S);
std::string TrimLeftStr(const std::string& S);  // blanks (0x20) only
std::string TrimRightStr(const std::string& S); // blanks (0x20) only
std::string TrimStr(const std::string& S);
std::string TrimControls(const std::string& S); // blanks and control characters (<= 0x20)
std::string RepeatStr(const std::string& S, int32_t Count);
std::string SpaceStr(int32_t Count);
int32_t HexStrToInt(const std::string& S);
std::string IntToHexStr(uint32_t Value);
std::string IntToHexWidth(int32_t Value, int32_t Width);
std::string StrToHexStr(const std::string& S);
std::string HexStrToStr(const std::string& S);
