// The automation server on the session bus: the bus name KAVUClnt.AutoKAVU, a class object
// whose Create call makes one automation object and answers with its object path, and the
// objects themselves with their properties Active and PhoneNumber and their method Release.
// The program supplies how an object is made and what it answers; this layer keeps the
// objects, their clients and their lifetimes.
//
// Threads: bus calls are served on the automation thread, a thread of the server's own, never
// on the main thread. The program's create function runs on a thread of its own for each
// Create call, so that it may wait (for the program to be ready) without holding up calls on
// other objects. Everything else the server calls on the program's objects, their destructor
// included, runs on the automation thread and must not wait for the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/SysUtils.h"

class EAutomationError : public Exception {
public:
    using Exception::Exception;
};

using TAutoObjectId = uint64_t;

// The program's part of one automation object.
class TAutoObject {
public:
    virtual ~TAutoObject() = default;
    TAutoObject() = default;
    TAutoObject(const TAutoObject&) = delete;
    TAutoObject& operator=(const TAutoObject&) = delete;

    // Given before Initialize runs; the program releases the object by it.
    TAutoObjectId Id() const noexcept { return FId; }

    // The object is being served: called once, before its client learns its path. The place
    // to list it. An exception refuses the object: it is destroyed and its client gets the
    // message as the error of its Create call.
    virtual void Initialize() {}
    // What a read of Active answers. An exception goes back to the client as its error.
    virtual bool Get_Active() = 0;
    // A write of Active, once its value is known to be a boolean. An exception goes back to
    // the client as its error.
    virtual void Set_Active(bool /*aValue*/) {}
    // What a read of PhoneNumber answers.
    virtual std::string Get_PhoneNumber() { return std::string(); }

private:
    friend class TAutomationServer;
    TAutoObjectId FId = 0;
};

// Makes one object for a Create call; runs on a thread of its own and may wait. An exception
// (or a null result) refuses the object; the client gets the message as its error.
using TCreateAutoObject = std::function<std::unique_ptr<TAutoObject>()>;

class TAutomationServer {
public:
    explicit TAutomationServer(TCreateAutoObject aCreate);
    // Stops the server.
    ~TAutomationServer();
    TAutomationServer(const TAutomationServer&) = delete;
    TAutomationServer& operator=(const TAutomationServer&) = delete;

    // Called on the automation thread whenever a client's release (its Release call, or its
    // leaving the bus) leaves no object alive and no Create pending. Set it before Start; it
    // must not wait for the main thread (post to it instead).
    std::function<void()> OnLastRelease;
    // When above 0 (set before Start), OnLastRelease is called too when this many
    // milliseconds after Start no object is alive and no Create is pending: a program started
    // for a call that makes no object ends as well.
    int StartGraceMs = 0;

    // Connects to the session bus, serves the class object and takes the bus name. Returns
    // false, with the reason in aReason and nothing left running, where no session bus can be
    // reached or another program holds the name. True at once when already started.
    bool Start(std::string* aReason = nullptr);
    bool Started() const noexcept;

    // Gives the bus name up and refuses every Create from now on, also those pending; the
    // objects alive are still served until they are released.
    void Withdraw();
    // Withdraws, waits until the pending Create calls have returned from the program's
    // create function (the program must let them return), destroys the objects left and
    // ends the automation thread. Safe to call more than once.
    void Stop();

    // The program releases one of its objects: it is destroyed, once, whether or not its
    // client released it at the same time; when this returns it is gone. False when no such
    // object is alive. Any thread but the automation thread may wait for it; on the
    // automation thread it runs at once.
    bool ReleaseObject(TAutoObjectId aId);

    // Objects alive (not counting pending Create calls).
    int ObjectCount() const noexcept;

    // The bus path of an object.
    static std::string ObjectPath(TAutoObjectId aId);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
