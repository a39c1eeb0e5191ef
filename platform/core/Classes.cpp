/*
 * Implements an owner tree of components with free notifications, a string list with name=value
 * lookups and text conversion, and memory and file streams behind one TStream interface. A
 * component adds itself to its owner when built. Free runs BeforeDestruction first: it marks the
 * component and its children as destroying and notifies everyone who asked. The destructor then
 * frees the children from the last and unlinks the component from its owner. Free notification
 * links are kept on both sides, so whichever component goes first can drop the other's pointer.
 */
#include "platform/core/Classes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// TComponent

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    if (FOwner)
        FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    // A component deleted without Free still tells the others it goes.
    if (!FBeforeDestructionDone)
        TComponent::BeforeDestruction();
    // Each child is detached from this owner before it is freed, so its destructor does not call
    // RemoveComponent on the list being emptied here.
    while (!FComponents.empty()) {
        TComponent* child = FComponents.back();
        FComponents.pop_back();
        child->FOwner = nullptr;
        Free(child);
    }
    // Requests made after the pre-destruction step are dropped, so nobody keeps this pointer.
    for (TComponent* other : FFreeNotifies) {
        auto& list = other->FFreeNotifies;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    if (FOwner)
        FOwner->RemoveComponent(this);
}

// csLoading is set down the whole tree, but Loaded clears it only on its own component, so each
// child needs its own Loaded call.
void TComponent::BeginLoading() {
    FState |= csLoading;
    for (TComponent* c : FComponents)
        c->BeginLoading();
}

void TComponent::Loaded() {
    FState &= ~static_cast<unsigned>(csLoading);
}

void TComponent::BeforeDestruction() noexcept {
    if (FBeforeDestructionDone)
        return;
    // The flag is set first, so a second call, from Free and then the destructor, returns at once.
    FBeforeDestructionDone = true;
    FState |= csDestroying;
    for (TComponent* c : FComponents)
        c->FState |= csDestroying;
    // Clear the references others hold to this component while it is still whole. The list
    // is read afresh each time: a handler may free another entry or add one.
    while (!FFreeNotifies.empty()) {
        TComponent* other = FFreeNotifies.front();
        // The pair is unlinked on both sides before the handler runs. If the handler removes or
        // frees that component, neither list still holds it, and the loop ends because every pass
        // shrinks the list by at least one entry.
        FFreeNotifies.erase(FFreeNotifies.begin());
        auto& list = other->FFreeNotifies;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        // Handler exceptions are swallowed, since this method is noexcept and one failing handler
        // must not keep the others from hearing.
        try {
            other->Notification(this, TOperation::opRemove);
        } catch (...) {
        }
    }
    // The owner is told even if it never asked for a free notification.
    if (FOwner) {
        try {
            FOwner->Notification(this, TOperation::opRemove);
        } catch (...) {
        }
    }
}

void TComponent::FreeNotification(TComponent* aComponent) {
    // Null and self are ignored. Each side is checked for the other before adding, so a pair
    // appears at most once in each list however often it is requested.
    if (!aComponent || aComponent == this)
        return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), aComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(aComponent);
    auto& other = aComponent->FFreeNotifies;
    if (std::find(other.begin(), other.end(), this) == other.end())
        other.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* aComponent) {
    if (!aComponent)
        return;
    FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), aComponent),
                        FFreeNotifies.end());
    auto& other = aComponent->FFreeNotifies;
    other.erase(std::remove(other.begin(), other.end(), this), other.end());
}

void TComponent::Notification(TComponent*, TOperation) {}

TComponent* TComponent::Components(int aIndex) const {
    if (aIndex < 0 || aIndex >= ComponentCount())
        throw EListError(Format("List index out of bounds (%d)", aIndex));
    return FComponents[static_cast<size_t>(aIndex)];
}

TComponent* TComponent::FindComponent(const std::string& aName) const {
    // An empty name never matches, not even a child whose name is empty. Names are compared with
    // SameText, so letter case is ignored.
    for (TComponent* c : FComponents)
        if (!aName.empty() && SameText(c->Name(), aName))
            return c;
    return nullptr;
}

void TComponent::InsertComponent(TComponent* aComponent) {
    FComponents.push_back(aComponent);
}

void TComponent::RemoveComponent(TComponent* aComponent) {
    FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), aComponent),
                      FComponents.end());
}

void Free(TComponent* aComponent) noexcept {
    if (!aComponent)
        return;
    aComponent->BeforeDestruction();
    delete aComponent;
}

// ---------------------------------------------------------------------------
// TStringList

bool SameText(const std::string& A, const std::string& B) noexcept {
    // Only ASCII a to z are folded to upper case, by subtracting 0x20; every other byte must match
    // exactly. Example: 'a' (0x61) becomes 'A' (0x41), so "abc" equals "ABC".
    if (A.size() != B.size())
        return false;
    for (size_t i = 0; i < A.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(A[i]), b = static_cast<unsigned char>(B[i]);
        if (a >= 'a' && a <= 'z')
            a = static_cast<unsigned char>(a - 0x20);
        if (b >= 'a' && b <= 'z')
            b = static_cast<unsigned char>(b - 0x20);
        if (a != b)
            return false;
    }
    return true;
}

void TStringList::CheckIndex(int aIndex) const {
    if (aIndex < 0 || aIndex >= Count())
        throw EListError(Format("List index out of bounds (%d)", aIndex));
}

const std::string& TStringList::Strings(int aIndex) const {
    CheckIndex(aIndex);
    return FItems[static_cast<size_t>(aIndex)].S;
}

void TStringList::Put(int aIndex, const std::string& S) {
    CheckIndex(aIndex);
    FItems[static_cast<size_t>(aIndex)].S = S;
}

std::string& TStringList::Line(int aIndex) {
    CheckIndex(aIndex);
    return FItems[static_cast<size_t>(aIndex)].S;
}

TObject* TStringList::GetObject(int aIndex) {
    CheckIndex(aIndex);
    return FItems[static_cast<size_t>(aIndex)].Obj.get();
}

const TObject* TStringList::HeldObject(int aIndex) const {
    CheckIndex(aIndex);
    return FItems[static_cast<size_t>(aIndex)].Obj.get();
}

void TStringList::PutObject(int aIndex, std::unique_ptr<TObject> aObject) {
    CheckIndex(aIndex);
    FItems[static_cast<size_t>(aIndex)].Obj = std::move(aObject);
}

int TStringList::Add(const std::string& S) {
    return AddObject(S, nullptr);
}

int TStringList::AddObject(const std::string& S, std::unique_ptr<TObject> aObject) {
    FItems.push_back(TItem{S, std::move(aObject)});
    // The new line is always last, so its index is Count() - 1.
    return Count() - 1;
}

void TStringList::Insert(int aIndex, const std::string& S) {
    // aIndex may equal Count(), which appends; the new line holds no object.
    if (aIndex < 0 || aIndex > Count())
        throw EListError(Format("List index out of bounds (%d)", aIndex));
    FItems.insert(FItems.begin() + aIndex, TItem{S, nullptr});
}

void TStringList::Delete(int aIndex) {
    CheckIndex(aIndex);
    FItems.erase(FItems.begin() + aIndex);
}

void TStringList::DeleteFirst(int aCount) {
    // DeleteFirst(Count()) empties the list; a negative or larger count throws without removing
    // anything.
    if (aCount < 0 || aCount > Count())
        throw EListError(Format("List index out of bounds (%d)", aCount));
    FItems.erase(FItems.begin(), FItems.begin() + aCount);
}

TStringList& TStringList::operator=(TStringList&& aOther) {
    if (this != &aOther) {
        // As a copy does, through Clear, so a descendant's own state goes too.
        Clear();
        FItems = std::move(aOther.FItems);
        // The source is cleared explicitly, so it is left empty whatever state the move put it in.
        aOther.FItems.clear();
    }
    return *this;
}

void TStringList::Clear() {
    FItems.clear();
}

int TStringList::IndexOf(const std::string& S) const {
    for (int i = 0; i < Count(); ++i)
        if (SameText(FItems[static_cast<size_t>(i)].S, S))
            return i;
    return -1;
}

namespace {
std::string NameOf(const std::string& S) {
    // The name is the text before the first '='. For "a=b=c" that is "a"; a line with no '=' has
    // an empty name.
    size_t p = S.find('=');
    return p == std::string::npos ? std::string() : S.substr(0, p);
}
} // namespace

int TStringList::IndexOfName(const std::string& aName) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = FItems[static_cast<size_t>(i)].S;
        size_t p = s.find('=');
        // The length check comes first and spares the substring for lines whose name is too long
        // or too short. So "Key=1" matches "key" but not "Ke", and an empty aName matches a line
        // that starts with '='.
        if (p != std::string::npos && p == aName.size() && SameText(s.substr(0, p), aName))
            return i;
    }
    return -1;
}

std::string TStringList::Names(int aIndex) const {
    return NameOf(Strings(aIndex));
}

std::string TStringList::ValueFromIndex(int aIndex) const {
    const std::string& s = Strings(aIndex);
    size_t p = s.find('=');
    // The value is everything after the first '=', so "a=b=c" gives "b=c".
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

std::string TStringList::Values(const std::string& aName) const {
    int i = IndexOfName(aName);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(const std::string& aName, const std::string& aValue) {
    int i = IndexOfName(aName);
    // An empty value removes the line. Otherwise a missing name is added at the end and an
    // existing line is replaced in its place, with the name spelled as passed.
    if (aValue.empty()) {
        if (i >= 0)
            Delete(i);
        return;
    }
    if (i < 0)
        Add(aName + "=" + aValue);
    else
        Put(i, aName + "=" + aValue);
}

std::string TStringList::Text() const {
    std::string r;
    for (const auto& item : FItems) {
        r += item.S;
        // Every line, the last one included, ends with CR LF, so the lines "a" and "b" give
        // "a\r\nb\r\n".
        r += "\r\n";
    }
    return r;
}

void TStringList::SetText(const std::string& aText) {
    // A line end at the very end of the text adds no empty line, so "a\r\nb\nc\r" gives a, b and
    // c. LF followed by CR is two line ends, so "\n\r" gives two empty lines.
    Clear();
    size_t i = 0;
    while (i < aText.size()) {
        size_t j = i;
        while (j < aText.size() && aText[j] != '\r' && aText[j] != '\n')
            ++j;
        Add(aText.substr(i, j - i));
        // CR LF, LF or CR ends a line.
        if (j < aText.size() && aText[j] == '\r')
            ++j;
        if (j < aText.size() && aText[j] == '\n')
            ++j;
        i = j;
    }
}

void TStringList::Assign(const TStringList& aOther) {
    if (this == &aOther)
        return;
    // Only the strings are copied: the new lines hold no objects.
    Clear();
    AddStrings(aOther);
}

void TStringList::AddStrings(const TStringList& aOther) {
    if (this == &aOther) {
        // The lines to add would move while they are added.
        std::vector<std::string> copy;
        copy.reserve(FItems.size());
        for (const auto& item : FItems)
            copy.push_back(item.S);
        for (auto& s : copy)
            FItems.push_back(TItem{std::move(s), nullptr});
        return;
    }
    FItems.reserve(FItems.size() + aOther.FItems.size());
    for (const auto& item : aOther.FItems)
        FItems.push_back(TItem{item.S, nullptr});
}

// ---------------------------------------------------------------------------
// Streams

int64_t TStream::Size() {
    int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    int64_t size = Seek(0, TSeekOrigin::soEnd);
    // The position is restored, so Size leaves the stream where it was; a failed Seek of -1 makes
    // the size -1.
    Seek(pos, TSeekOrigin::soBeginning);
    return size;
}

void TStream::ReadBuffer(void* aBuffer, int64_t aCount) {
    // A count of zero or less does nothing; a short transfer throws instead of returning a partial
    // count.
    if (aCount > 0 && Read(aBuffer, aCount) != aCount)
        throw EReadError();
}

void TStream::WriteBuffer(const void* aBuffer, int64_t aCount) {
    if (aCount > 0 && Write(aBuffer, aCount) != aCount)
        throw EWriteError();
}

std::string TStream::ReadRest() {
    // Reads everything from the current position to the end; at or past the end the result is
    // empty.
    int64_t n = Size() - Position();
    std::string s;
    if (n > 0) {
        s.resize(static_cast<size_t>(n));
        ReadBuffer(s.data(), n);
    }
    return s;
}

int64_t TMemoryStream::Read(void* aBuffer, int64_t aCount) {
    // avail is negative when a seek went past the end, so n is clamped to 0. Example: with 10
    // bytes and FPos 8, asking for 5 returns 2 and moves FPos to 10.
    int64_t avail = static_cast<int64_t>(FData.size()) - FPos;
    int64_t n = std::max<int64_t>(0, std::min(aCount, avail));
    if (n > 0)
        std::memcpy(aBuffer, FData.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return n;
}

int64_t TMemoryStream::Write(const void* aBuffer, int64_t aCount) {
    if (aCount <= 0)
        return 0;
    size_t end = static_cast<size_t>(FPos + aCount);
    // Writing past the end grows the data to cover FPos + aCount; the gap before FPos is filled by
    // resize.
    if (end > FData.size())
        FData.resize(end);
    std::memcpy(FData.data() + FPos, aBuffer, static_cast<size_t>(aCount));
    FPos += aCount;
    return aCount;
}

int64_t TMemoryStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
    int64_t base = aOrigin == TSeekOrigin::soBeginning ? 0
                   : aOrigin == TSeekOrigin::soCurrent ? FPos
                                                       : static_cast<int64_t>(FData.size());
    // The position is clamped at 0 but not at the end, so seeking past the end is allowed and the
    // next Write fills the gap.
    FPos = std::max<int64_t>(0, base + aOffset);
    return FPos;
}

void TMemoryStream::SetSize(int64_t aSize) {
    FData.resize(static_cast<size_t>(std::max<int64_t>(0, aSize)));
    // A negative size becomes 0, and a position past the new end is pulled back to it.
    FPos = std::min<int64_t>(FPos, static_cast<int64_t>(FData.size()));
}

TFileStream::TFileStream(const std::string& aFileName, unsigned aMode, unsigned aRights)
    : FFileName(aFileName) {
    // fmCreate is compared whole and creates or truncates the file, with aRights as its
    // permissions before the process umask. O_CLOEXEC keeps the handle from passing to programs
    // this process starts.
    if (aMode == fmCreate) {
        FHandle = ::open(aFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                         static_cast<mode_t>(aRights));
        if (FHandle < 0)
            throw EFCreateError(Format("Cannot create file \"%s\". %s", aFileName.c_str(),
                                       SysErrorMessage(errno).c_str()));
        return;
    }
    int flags = O_CLOEXEC;
    // Only the two low bits of the mode choose the access; any value other than write or
    // read-write opens for reading.
    switch (aMode & 0x3) {
    case fmOpenWrite:
        flags |= O_WRONLY;
        break;
    case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
    default:
        flags |= O_RDONLY;
        break;
    }
    FHandle = ::open(aFileName.c_str(), flags);
    if (FHandle < 0)
        throw EFOpenError(Format("Cannot open file \"%s\". %s", aFileName.c_str(),
                                 SysErrorMessage(errno).c_str()));
}

TFileStream::~TFileStream() {
    if (FHandle >= 0)
        ::close(FHandle);
}

int64_t TFileStream::Read(void* aBuffer, int64_t aCount) {
    int64_t done = 0;
    while (done < aCount) {
        ssize_t n =
            ::read(FHandle, static_cast<char*>(aBuffer) + done, static_cast<size_t>(aCount - done));
        // A read cut off by a signal is retried. End of file or an error ends the loop, and the
        // bytes read so far are returned, so ReadBuffer sees the shortfall.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* aBuffer, int64_t aCount) {
    int64_t done = 0;
    while (done < aCount) {
        ssize_t n = ::write(FHandle, static_cast<const char*>(aBuffer) + done,
                            static_cast<size_t>(aCount - done));
        // As in Read, a signal retries the write, while an error or a write of nothing returns the
        // bytes written so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
    int whence = aOrigin == TSeekOrigin::soBeginning ? SEEK_SET
                 : aOrigin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                     : SEEK_END;
    off_t r = ::lseek(FHandle, static_cast<off_t>(aOffset), whence);
    // A failed seek returns -1 instead of throwing.
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void TFileStream::SetSize(int64_t aSize) {
    // ftruncate shortens or extends the file without moving the file position.
    if (::ftruncate(FHandle, static_cast<off_t>(aSize)) != 0)
        throw EWriteError();
}
