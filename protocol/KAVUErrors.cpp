/*
 * Holds the known error codes of each answer kind as constant code-text pairs, wrapped in spans
 * that TKAVUXML::CheckError searches for the code it reads from an answer.
 */
#include "protocol/KAVUErrors.h"

namespace {

// Codes need not be contiguous or ordered: CheckError scans a table from start to end, and a
// nonzero code found nowhere raises "Unknown error".
constexpr TKAVUErrorText kHello[] = {
    {1, "Bad name or password"},
    {2, "Communication is just terminating"},
    {3, "Bad HELLO format"},
    {4, "Number of connections exceeded"},
    {5, "Error creating callback connection"},
};

constexpr TKAVUErrorText kScore[] = {
    {1, "Bad xapp, msisdn, nick combination"},
};

constexpr TKAVUErrorText kDisplay[] = {
    {1, "Bad MSISDN/Event bill id"},
    {2, "Service is forbidden"},
    {3, "Unknown error, try later"},
};

constexpr TKAVUErrorText kNick[] = {
    {1, "Player msidsn/nick does not exist"},
    {2, "Nick name already used"},
    {3, "More nicks for xapp forbidden"},
};

// Send codes jump from 3 to 11 and from 14 to 50. CheckSendError raises for codes of 400 and above
// before this table is searched.
constexpr TKAVUErrorText kSend[] = {
    {1, "Bad number of parameters"},
    {2, "Short number not defined"},
    {3, "Id was already used"},
    {11, "Phone number too long"},
    {12, "Bad priority"},
    {13, "Bad expiration format"},
    {14, "Bad delivery format"},
    {50, "MMS/SMS sending not allowed"},
    {51, "Error creating binary MMS in XML"},
    {52, "Event billing error"},
    {53, "User has no credit"},
    {54, "User/event bill id does not exist"},
    {55, "Service is blocked"},
    {56, "User data are temporary unavailable"},
    {57, "Bad evnt billing id"},
    {58, "MMSC request timeout"},
    {59, "Credit too low to bill all MMS"},
    {60, "Bad UTF-8 characters"},
    {80, "PREPAID user has credit lower than BILL_THRESHOLD in DB.APPLICATIONS"},
};

} // namespace

const TKAVUErrorTable HelloErrors{kHello};
// An empty span, so any nonzero by_rsp code is reported as unknown.
const TKAVUErrorTable ByErrors{};
const TKAVUErrorTable ScoreErrors{kScore};
const TKAVUErrorTable DisplayErrors{kDisplay};
const TKAVUErrorTable NickErrors{kNick};
const TKAVUErrorTable SendErrors{kSend};
