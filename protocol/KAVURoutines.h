// The protocol's exception and its routines for addresses, Base64 and message ids.
#pragma once

#include <cstdint>
#include <string>

#include "framework/CommConnect.h"

// Message ids are 64-bit integers; on the wire the unsigned decimal text of their bits.
using TMessageId = int64_t;

class EKAVUError : public EComError {
public:
    explicit EKAVUError(const std::string& aMessage, int32_t aErrorCode = -1)
        : EComError(aMessage), ErrorCode(aErrorCode) {}
    // The protocol's error code from an answer, or -1 for an error found locally.
    int32_t ErrorCode;
};

[[noreturn]] void RaiseKAVUError(int32_t aCode, const std::string& aMessage);

// "host[:port]" before the first ";"; true when the host is not empty and the port is a
// number from 0 to 65535. Host and port are set in every case.
bool ParseHostPort(const std::string& S, std::string& aHost, int32_t& aPort);
// Takes the entry at aPos (counted from 1) of a ";"-separated list and moves aPos past it.
bool NextHostPort(const std::string& aList, std::string& aHost, int32_t& aPort, int32_t& aPos);
// The caller check of a listener: true when aList is empty or one of its entries (taken by
// NextHostPort) has the host aPeerIP, compared as text; ports play no part.
bool CallerAllowed(const std::string& aList, const std::string& aPeerIP);

std::string Base64Decode(const std::string& S);
std::string Base64Encode(const std::string& S);

std::string IdToStr(TMessageId aId);
TMessageId StrToId(const std::string& S);
