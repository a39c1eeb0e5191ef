// Internal to platform/http. Which connections hold the server's slots: each connection's
// mark of what it is doing, and the rules by which a newcomer may take a holder's slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/http/HttpMessage.h"
#include "platform/http/HttpTransport.h"

namespace kavu_http {

// What a connection that holds a slot is doing, as newcomers that want its slot see it. Its
// own thread sets it; any thread reads it. The reader tells it when a request begins.
class TWaitMark final : public TMessageStarts {
public:
    explicit TWaitMark(const TTransport& aTransport) : FTransport(aTransport) {}

    // Its own thread. It waits for its next (or first) request from now, unless it waits
    // already: nothing of that request has come.
    void Wait() noexcept;
    // It writes an answer, with nothing more of its peer's to read; or a refusal, dropping
    // what its peer still sends.
    void Answer() noexcept;
    void Refuse() noexcept;
    // It reads or serves a request, or its next one has come with the last.
    void Busy() noexcept;
    // The reader's: a request has begun (raises ESocketError once a newcomer has taken the
    // slot), or what came began none, so it waits still, from the time it had (or from now,
    // when bytes held made it busy).
    void Begun() override;
    void NoneBegun() noexcept override;

    // Any thread.
    bool Waiting() const noexcept { return FSince.load() > 0; }
    void SetKept(bool aValue) noexcept { FKept.store(aValue); }
    bool Kept() const noexcept { return FKept.load(); }
    // Its peer has gone: reset, or ended its sending side while nothing of its is left to
    // read (or while it is refused).
    bool PeerGone() const noexcept;
    // The order from which it waits for its next (or first) request (the older the smaller,
    // no two alike, in microseconds of the steady clock); 0 while it does not wait.
    int64_t WaitingSince() const noexcept;
    // Takes it over for a newcomer, if it still waits from aSince with nothing of its request
    // arrived: its thread reads nothing more. True when taken.
    bool TakeOver(int64_t aSince) noexcept;

private:
    enum TAnswer : int { kNoAnswer, kAnswering, kRefusing };
    // Whether nothing has arrived beyond aIdleBytes; never where the system does not count
    // the bytes that arrive, so such holders are never taken over.
    bool NothingArrived(uint64_t aIdleBytes) const noexcept;

    const TTransport& FTransport;
    // The order from which it waits (> 0), 0 while it does not, kTakenOver once taken over.
    std::atomic<int64_t> FSince{0};
    std::atomic<int> FAnswer{kNoAnswer};
    // What its transport had consumed when it began to wait or to answer, or when what came
    // began no request: more arrived since is the start of a request.
    std::atomic<uint64_t> FIdleBytes{0};
    std::atomic<bool> FKept{false};
};

// A connection that holds a slot, for the admission of a newcomer.
struct TSlotHolder {
    std::string_view IP;
    TWaitMark* Mark;
};

struct TAdmissionRules {
    int MaxConnections = 0; // 0: no limit
    int MaxPerIP = 0;       // 0: no limit
    bool TakeOver = false;  // whether holders that wait may give their slots to newcomers
    int IdleMs = 0;         // how long a holder of any address must have waited for that
};

// Whether a newcomer from aIP may take a slot, and the holders that give up theirs for it
// (aGiveUp, their indices in aHolders, to be closed by the caller). Holders taken over are
// marked so already.
bool Admit(const TAdmissionRules& aRules, std::string_view aIP,
           const std::vector<TSlotHolder>& aHolders, std::vector<size_t>& aGiveUp);

} // namespace kavu_http
