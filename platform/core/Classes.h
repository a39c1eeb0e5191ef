// The component model, the string list with name=value rules and the streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/SysUtils.h"

// Polymorphic root of everything a string list line can own.
class TObject {
public:
    virtual ~TObject() = default;
};

// ---------------------------------------------------------------------------
// Component model
// ---------------------------------------------------------------------------

enum TComponentStateFlag : unsigned {
    csLoading = 0x01,    // properties are being assigned from a resource; Loaded follows
    csDestroying = 0x02, // the pre-destruction step has begun
};

enum class TOperation { opInsert, opRemove };

// A component has an owner that frees it. Free a component with Free() (or let its owner
// free it): that runs the pre-destruction step BeforeDestruction() while the whole object
// is still alive, so descendants can close resources through their virtual operations,
// and only then deletes it. Components are used by one thread (the main thread); only
// what a descendant documents may be called from elsewhere.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const noexcept { return FOwner; }
    const std::string& Name() const noexcept { return FName; }
    void SetName(const std::string& aName) { FName = aName; }

    unsigned ComponentState() const noexcept { return FState; }
    bool IsLoading() const noexcept { return (FState & csLoading) != 0; }
    bool IsDestroying() const noexcept { return (FState & csDestroying) != 0; }

    // Resource reading: BeginLoading marks the component (and what it owns) as being read;
    // Loaded ends that state for this component only and lets it act on the values it
    // received, so the reader calls Loaded on each component it marked.
    void BeginLoading();
    virtual void Loaded();

    // The pre-destruction step; must not throw. Descendants that override it call the
    // inherited one first. It runs at most once.
    virtual void BeforeDestruction() noexcept;

    // Asks to be told (through Notification with opRemove) when aComponent goes away.
    void FreeNotification(TComponent* aComponent);
    void RemoveFreeNotification(TComponent* aComponent);
    virtual void Notification(TComponent* AComponent, TOperation Operation);

    int ComponentCount() const noexcept { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int aIndex) const;
    TComponent* FindComponent(const std::string& aName) const;

private:
    void InsertComponent(TComponent* aComponent);
    void RemoveComponent(TComponent* aComponent);

    TComponent* FOwner;
    std::string FName;
    unsigned FState = 0;
    bool FBeforeDestructionDone = false;
    std::vector<TComponent*> FComponents;   // owned
    std::vector<TComponent*> FFreeNotifies; // not owned, kept in both directions
};

// A reference from one component (the holder) to another that it does not own. The holder
// asks to be told when the target goes; its Notification calls Forget to clear the reference.
template <class T> class TComponentRef {
public:
    explicit TComponentRef(TComponent& aHolder) noexcept : FHolder(aHolder) {}
    TComponentRef(const TComponentRef&) = delete;
    TComponentRef& operator=(const TComponentRef&) = delete;

    T* Get() const noexcept { return FTarget; }
    void Set(T* aTarget) {
        if (aTarget == FTarget)
            return;
        if (FTarget)
            FHolder.RemoveFreeNotification(FTarget);
        FTarget = aTarget;
        if (FTarget)
            FHolder.FreeNotification(FTarget);
    }
    // True when aGone was the target, which is then cleared.
    bool Forget(const TComponent* aGone) noexcept {
        if (!FTarget || static_cast<const TComponent*>(FTarget) != aGone)
            return false;
        FTarget = nullptr;
        return true;
    }

private:
    TComponent& FHolder;
    T* FTarget = nullptr;
};

// Frees a component: the pre-destruction step, then delete. Null is allowed.
void Free(TComponent* aComponent) noexcept;

template <class T> void FreeAndNil(T*& aComponent) noexcept {
    T* p = aComponent;
    aComponent = nullptr;
    Free(p);
}

// For components held outside the component model (tests, top-level objects).
struct TComponentFree {
    void operator()(TComponent* aComponent) const noexcept { Free(aComponent); }
};
template <class T> using TComponentPtr = std::unique_ptr<T, TComponentFree>;

// ---------------------------------------------------------------------------
// String list
// ---------------------------------------------------------------------------

// Ordered lines of 8-bit text, each with one object slot that the list owns.
// Name=value rules: a name is the text before the first "="; names match ignoring ASCII
// letter case; assigning an empty value removes the line; a new name appends a line.
class TStringList : public TObject {
public:
    TStringList() = default;
    ~TStringList() override = default;
    TStringList(const TStringList& aOther) { Assign(aOther); }
    TStringList& operator=(const TStringList& aOther) {
        if (this != &aOther)
            Assign(aOther);
        return *this;
    }
    // A move takes the lines with their objects and leaves aOther empty.
    TStringList(TStringList&& aOther) noexcept : FItems(std::move(aOther.FItems)) {
        aOther.FItems.clear();
    }
    TStringList& operator=(TStringList&& aOther);

    int Count() const noexcept { return static_cast<int>(FItems.size()); }
    const std::string& Strings(int aIndex) const;
    const std::string& operator[](int aIndex) const { return Strings(aIndex); }
    void Put(int aIndex, const std::string& S);
    // The line's text, to be changed in place.
    std::string& Line(int aIndex);

    // The line's object; a descendant may create one on demand.
    virtual TObject* GetObject(int aIndex);
    // The object the line holds now, or nullptr; never creates one.
    const TObject* HeldObject(int aIndex) const;
    void PutObject(int aIndex, std::unique_ptr<TObject> aObject);

    int Add(const std::string& S);
    int AddObject(const std::string& S, std::unique_ptr<TObject> aObject);
    void Insert(int aIndex, const std::string& S);
    void Delete(int aIndex);
    // Removes the first aCount lines; aCount from 0 to Count.
    void DeleteFirst(int aCount);
    virtual void Clear();

    int IndexOf(const std::string& S) const; // ignoring ASCII case
    int IndexOfName(const std::string& aName) const;
    std::string Names(int aIndex) const;
    std::string ValueFromIndex(int aIndex) const;
    std::string Values(const std::string& aName) const;
    void SetValue(const std::string& aName, const std::string& aValue);

    // Lines joined by CR LF, each followed by one; assigning splits at CR LF, LF or CR.
    std::string Text() const;
    void SetText(const std::string& aText);

    // Copies the lines of aOther (not its objects).
    void Assign(const TStringList& aOther);
    void AddStrings(const TStringList& aOther);

protected:
    void CheckIndex(int aIndex) const;

private:
    struct TItem {
        std::string S;
        std::unique_ptr<TObject> Obj;
    };
    std::vector<TItem> FItems;
};

// ASCII-only comparison ignoring letter case, as names are matched.
bool SameText(const std::string& A, const std::string& B) noexcept;

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
public:
    virtual int64_t Read(void* aBuffer, int64_t aCount) = 0;
    virtual int64_t Write(const void* aBuffer, int64_t aCount) = 0;
    virtual int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) = 0;
    virtual int64_t Size();
    virtual void SetSize(int64_t aSize) = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t aPos) { Seek(aPos, TSeekOrigin::soBeginning); }
    // Exactly aCount bytes or EReadError / EWriteError.
    void ReadBuffer(void* aBuffer, int64_t aCount);
    void WriteBuffer(const void* aBuffer, int64_t aCount);
    void WriteString(const std::string& S) {
        WriteBuffer(S.data(), static_cast<int64_t>(S.size()));
    }
    // Everything from the current position to the end.
    std::string ReadRest();
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string aData) : FData(std::move(aData)) {}
    int64_t Read(void* aBuffer, int64_t aCount) override;
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t aSize) override;
    void Clear() {
        FData.clear();
        FPos = 0;
    }
    const std::string& DataString() const noexcept { return FData; }

private:
    std::string FData;
    int64_t FPos = 0;
};
using TStringStream = TMemoryStream;

// File open modes; a share mode may be or-ed in (advisory on this platform).
enum : unsigned {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,
};

class TFileStream : public TStream {
public:
    // Raises EFCreateError "Cannot create file ..." or EFOpenError "Cannot open file ...".
    // aRights are the permission bits of a file that fmCreate makes.
    TFileStream(const std::string& aFileName, unsigned aMode, unsigned aRights = 0666);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* aBuffer, int64_t aCount) override;
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
    void SetSize(int64_t aSize) override;
    const std::string& FileName() const noexcept { return FFileName; }
    int Handle() const noexcept { return FHandle; }

private:
    std::string FFileName;
    int FHandle = -1;
};
