#include "platform/http/HttpAdmission.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

// Admission: who may take whose slot. A newcomer that finds a slot free, and a place free in
// its address's share, takes it. Else it tries these in turn:
//
// | the newcomer finds              | it takes the slot of                                     |
// |---------------------------------|----------------------------------------------------------|
// | all slots, or its share, held   | a holder whose peer has gone                             |
// | the same (TakeOver)             | the holder that has waited longest, IdleMs at least, for |
// |                                 | its next (or first) request with nothing of it arrived   |
// | all slots held, its share not   | of the addresses that hold the most connections (then    |
// | (TakeOver)                      | the next most), while such an address keeps at least as  |
// |                                 | many as the newcomer's address then holds, the holder    |
// |                                 | that has waited longest with nothing of its request      |
// |                                 | arrived, however briefly                                 |
// | none of these                   | no one: the newcomer is closed at once                   |
//
// Where its own address's share is held, only a holder of that address serves. A kept
// (joined) holder is never taken over; one whose request has begun to arrive, or is read,
// served or answered, never either. "Waited longest" is exact: the orders of the waits are
// unique, whatever the clock's resolution.

namespace kavu_http {

namespace {

constexpr int64_t kTakenOver = -1;

int64_t NowUs() noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The order of a wait that begins now: the clock's time, made later than every order before.
int64_t NextOrder() noexcept {
    static std::atomic<int64_t> last{0};
    const int64_t now = NowUs();
    int64_t before = last.load();
    int64_t next;
    do {
        next = std::max(now, before + 1);
    } while (!last.compare_exchange_weak(before, next));
    return next;
}

// The connections each address holds.
class TAddressCounts {
public:
    explicit TAddressCounts(const std::vector<TSlotHolder>& aHolders) {
        for (const TSlotHolder& h : aHolders)
            Add(h.IP, 1);
    }
    int Of(std::string_view aIP) const noexcept {
        for (const auto& [ip, n] : FCounts)
            if (ip == aIP)
                return n;
        return 0;
    }
    void Add(std::string_view aIP, int aBy) {
        FTotal += aBy;
        for (auto& [ip, n] : FCounts)
            if (ip == aIP) {
                n += aBy;
                return;
            }
        FCounts.emplace_back(aIP, aBy);
    }
    int Total() const noexcept { return FTotal; }
    // The numbers that addresses hold, the largest first.
    std::vector<int> Numbers() const {
        std::vector<int> r;
        for (const auto& [ip, n] : FCounts)
            r.push_back(n);
        std::sort(r.begin(), r.end(), std::greater<>());
        r.erase(std::unique(r.begin(), r.end()), r.end());
        return r;
    }

private:
    std::vector<std::pair<std::string_view, int>> FCounts;
    int FTotal = 0;
};

// One newcomer's admission over the holders as they are now.
class TAdmission {
public:
    TAdmission(const TAdmissionRules& aRules, std::string_view aIP,
               const std::vector<TSlotHolder>& aHolders, std::vector<size_t>& aGiveUp)
        : FRules(aRules), FIP(aIP), FHolders(aHolders), FGivenUp(aHolders.size(), false),
          FCounts(aHolders), FGiveUp(aGiveUp) {}

    bool Run() {
        for (size_t i = 0; i < FHolders.size() && Full(); ++i)
            if (Serves(i) && FHolders[i].Mark->PeerGone())
                GiveUp(i);
        if (!Full())
            return true;
        if (!FRules.TakeOver)
            return false;
        const int64_t idleBefore = NowUs() - int64_t{FRules.IdleMs} * 1000;
        if (TakeOldest([&](size_t i, int64_t aSince) { return Serves(i) && aSince <= idleBefore; }))
            return !Full();
        return AllFull() && !ShareFull() && TakeFairPart() && !Full();
    }

private:
    bool AllFull() const noexcept {
        return FRules.MaxConnections > 0 && FCounts.Total() >= FRules.MaxConnections;
    }
    bool ShareFull() const noexcept {
        return FRules.MaxPerIP > 0 && FCounts.Of(FIP) >= FRules.MaxPerIP;
    }
    bool Full() const noexcept { return AllFull() || ShareFull(); }
    // Whether holder i's slot would let the newcomer in.
    bool Serves(size_t i) const noexcept {
        return !FGivenUp[i] && (!ShareFull() || FHolders[i].IP == FIP);
    }
    void GiveUp(size_t i) {
        FGivenUp[i] = true;
        FCounts.Add(FHolders[i].IP, -1);
        FGiveUp.push_back(i);
    }

    // Of the waiting holders that aWhich allows, the one that has waited longest and can be
    // taken over.
    template <class TWhich> bool TakeOldest(TWhich aWhich) {
        std::vector<std::pair<int64_t, size_t>> waiting;
        for (size_t i = 0; i < FHolders.size(); ++i) {
            const int64_t since = FHolders[i].Mark->WaitingSince();
            if (since > 0 && !FGivenUp[i] && !FHolders[i].Mark->Kept() && aWhich(i, since))
                waiting.emplace_back(since, i);
        }
        std::sort(waiting.begin(), waiting.end());
        for (const auto& [since, i] : waiting)
            if (FHolders[i].Mark->TakeOver(since)) {
                GiveUp(i);
                return true;
            }
        return false;
    }

    // A slot of the addresses that hold the most (then the next most), while such an address
    // keeps at least as many as the newcomer's address then holds; of addresses that hold
    // alike, the longest waiting.
    bool TakeFairPart() {
        const int mine = FCounts.Of(FIP);
        for (const int count : FCounts.Numbers()) {
            if (count - 1 < mine + 1)
                break;
            if (TakeOldest([&](size_t i, int64_t) { return FCounts.Of(FHolders[i].IP) == count; }))
                return true;
        }
        return false;
    }

    const TAdmissionRules& FRules;
    std::string_view FIP;
    const std::vector<TSlotHolder>& FHolders;
    std::vector<bool> FGivenUp;
    TAddressCounts FCounts;
    std::vector<size_t>& FGiveUp;
};

} // namespace

void TWaitMark::Wait() noexcept {
    if (FSince.load() == 0) {
        FIdleBytes.store(FTransport.Consumed());
        int64_t busy = 0;
        FSince.compare_exchange_strong(busy, NextOrder());
    }
    // Only now no longer answering: never neither, so that a peer that closes as soon as it
    // has its answer is seen as gone by a newcomer that wants its slot.
    FAnswer.store(kNoAnswer);
}

void TWaitMark::Answer() noexcept {
    FIdleBytes.store(FTransport.Consumed());
    FAnswer.store(kAnswering);
}

void TWaitMark::Refuse() noexcept {
    FAnswer.store(kRefusing);
}

void TWaitMark::Busy() noexcept {
    FAnswer.store(kNoAnswer);
}

void TWaitMark::Begun() {
    int64_t since = FSince.load();
    while (since > 0 && !FSince.compare_exchange_weak(since, 0)) {
    }
    if (since == kTakenOver)
        throw ESocketError("Connection taken over by a newcomer");
}

void TWaitMark::NoneBegun() noexcept {
    FIdleBytes.store(FTransport.Consumed());
    // Taken for busy by bytes held that turned out to be blank lines: it waits from now.
    int64_t busy = 0;
    FSince.compare_exchange_strong(busy, NextOrder());
}

bool TWaitMark::NothingArrived(uint64_t aIdleBytes) const noexcept {
    const TTransport::TLook look = FTransport.Look(true);
    return !look.Failed && look.Arrived && *look.Arrived <= aIdleBytes;
}

bool TWaitMark::PeerGone() const noexcept {
    // In the reverse of the order its thread writes them, so that it is never seen neither
    // answering nor waiting between the two; the bytes after the marks, and the look after
    // those: a mark that changed meanwhile comes with bytes that count as arrived.
    const int answer = FAnswer.load();
    const bool waiting = FSince.load() > 0;
    const uint64_t idle = FIdleBytes.load();
    const TTransport::TLook look = FTransport.Look(false);
    if (look.Failed)
        return true;
    if (!look.SendEnded)
        return false;
    // A peer that has ended its sending side may still wait for the answer to what it sent.
    return answer == kRefusing ||
           ((waiting || answer == kAnswering) && look.Arrived && *look.Arrived <= idle);
}

int64_t TWaitMark::WaitingSince() const noexcept {
    return std::max<int64_t>(0, FSince.load());
}

bool TWaitMark::TakeOver(int64_t aSince) noexcept {
    if (!NothingArrived(FIdleBytes.load()))
        return false;
    return FSince.compare_exchange_strong(aSince, kTakenOver);
}

bool Admit(const TAdmissionRules& aRules, std::string_view aIP,
           const std::vector<TSlotHolder>& aHolders, std::vector<size_t>& aGiveUp) {
    return TAdmission(aRules, aIP, aHolders, aGiveUp).Run();
}

} // namespace kavu_http
