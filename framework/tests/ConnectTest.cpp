/*
 * Checks the open and close protocol of TConnection with a probe subclass that writes each event
 * and each InternalOpen or InternalClose call to a caller's log. The logs show Open running
 * BeforeOpen, InternalOpen and AfterOpen, and Close running BeforeClose, InternalClose and
 * AfterClose, each only when the state would change. Further tests cover exceptions from each
 * step, an Active value stored during loading and applied in Loaded, closing on destruction
 * without events, and the messages of CheckActive and CheckInactive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/CommConnect.h"

namespace {

// Records every event and operation; can be told to fail its open.
class TProbeConnection : public TConnection {
public:
    // The handlers are set here and capture this; some tests replace them with ones that throw or
    // skip the log.
    explicit TProbeConnection(std::vector<std::string>* aLog, TComponent* aOwner = nullptr)
        : TConnection(aOwner), Log(aLog) {
        BeforeOpen = [this](TConnection* c) { Record("BeforeOpen", c); };
        AfterOpen = [this](TConnection* c) { Record("AfterOpen", c); };
        BeforeClose = [this](TConnection* c) { Record("BeforeClose", c); };
        AfterClose = [this](TConnection* c) { Record("AfterClose", c); };
    }
    // Owned by the test, it must outlive the probe, because destroying an active probe still calls
    // InternalClose, which writes to it.
    std::vector<std::string>* Log;
    bool FailOpen = false;
    bool FailClose = false;

protected:
    void InternalOpen() override {
        // Logging Active() shows the state during the call: false during an open and still true
        // during a close, so Active changes only after InternalOpen succeeds or InternalClose
        // returns.
        Log->push_back(Active() ? "InternalOpen active" : "InternalOpen");
        if (FailOpen)
            throw EComError("open failed");
    }
    void InternalClose() override {
        Log->push_back(Active() ? "InternalClose active" : "InternalClose");
        if (FailClose)
            throw EComError("close failed");
    }

private:
    void Record(const char* aName, TConnection* aSender) {
        // Every event must be raised with the connection itself as sender.
        EXPECT_EQ(aSender, this);
        Log->push_back(aName);
    }
};

using Log = std::vector<std::string>;

TEST(Connection, OpenAndCloseRunTheSequenceOnce) {
    Log log;
    // log is declared first, so it is destroyed after the connection and is still there if
    // destruction writes to it.
    TComponentPtr<TProbeConnection> c(new TProbeConnection(&log));
    c->Open();
    c->Open(); // already active: nothing
    EXPECT_TRUE(c->Active());
    c->Close();
    c->Close();
    EXPECT_FALSE(c->Active());
    // One sequence each despite the repeated calls, and InternalClose sees the connection still
    // active.
    EXPECT_EQ(log, (Log{"BeforeOpen", "InternalOpen", "AfterOpen", "BeforeClose",
                        "InternalClose active", "AfterClose"}));
}

TEST(Connection, FailedOpenClosesAndRethrows) {
    Log log;
    TComponentPtr<TProbeConnection> c(new TProbeConnection(&log));
    c->FailOpen = true;
    try {
        c->Open();
        FAIL();
    } catch (const EComError& e) {
        EXPECT_EQ(e.Message(), "open failed");
    }
    EXPECT_FALSE(c->Active());
    // After InternalOpen fails only InternalClose runs, without close events and seeing the
    // connection inactive; AfterOpen is skipped and the open's exception reaches the caller.
    EXPECT_EQ(log, (Log{"BeforeOpen", "InternalOpen", "InternalClose"}));
}

TEST(Connection, ExceptionFromBeforeOpenStopsTheOpen) {
    Log log;
    TComponentPtr<TProbeConnection> c(new TProbeConnection(&log));
    c->BeforeOpen = [](TConnection*) { throw Exception("no"); };
    EXPECT_THROW(c->Open(), Exception);
    // The throwing handler replaced the recording one, and nothing later in the open ran.
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(c->Active());
}

TEST(Connection, FailedCloseKeepsItActive) {
    Log log;
    TComponentPtr<TProbeConnection> c(new TProbeConnection(&log));
    c->Open();
    c->BeforeClose = [](TConnection*) { throw Exception("busy"); };
    EXPECT_THROW(c->Close(), Exception);
    EXPECT_TRUE(c->Active());
    c->BeforeClose = nullptr;
}

TEST(Connection, FailedInternalCloseReachesTheCaller) {
    Log log;
    TComponentPtr<TProbeConnection> c(new TProbeConnection(&log));
    c->Open();
    log.clear();
    c->FailClose = true;
    EXPECT_THROW(c->Close(), EComError);
    EXPECT_TRUE(c->Active());
    // InternalClose raised, so AfterClose never ran and the connection stays active.
    EXPECT_EQ(log, (Log{"BeforeClose", "InternalClose active"}));

    // The cleanup of a failed open raises in turn: its exception replaces the open's.
    Log log2;
    TComponentPtr<TProbeConnection> d(new TProbeConnection(&log2));
    d->FailOpen = d->FailClose = true;
    try {
        d->Open();
        FAIL();
    } catch (const EComError& e) {
        EXPECT_EQ(e.Message(), "close failed");
    }
    EXPECT_FALSE(d->Active());
    // c is still active and its destruction calls InternalClose; without this reset that call
    // would raise. d is inactive, so its destruction calls nothing.
    c->FailClose = false;
}

TEST(Connection, StreamedActiveOpensInLoaded) {
    for (bool stored : {true, false}) {
        Log log;
        TComponentPtr<TProbeConnection> c(new TProbeConnection(&log));
        c->BeginLoading();
        // While loading, SetActive only stores the value; Loaded opens with the full event
        // sequence when true was stored.
        c->SetActive(stored);
        EXPECT_FALSE(c->Active());
        EXPECT_TRUE(log.empty());
        c->Loaded();
        EXPECT_EQ(c->Active(), stored);
        EXPECT_EQ(log, (stored ? Log{"BeforeOpen", "InternalOpen", "AfterOpen"} : Log{}));
    }
}

TEST(Connection, DestroyClosesWithoutEvents) {
    Log log;
    auto* c = new TProbeConnection(&log);
    c->Open();
    log.clear();
    Free(c);
    // Freeing an active connection calls InternalClose alone, with no BeforeClose or AfterClose;
    // freeing an inactive one calls nothing.
    EXPECT_EQ(log, (Log{"InternalClose active"}));

    Log log2;
    Free(new TProbeConnection(&log2));
    EXPECT_TRUE(log2.empty());
}

TEST(Connection, OwnerClosesItsConnectionsWhileTheyAreWhole) {
    Log log;
    auto* owner = new TComponent(nullptr);
    auto* c = new TProbeConnection(&log, owner);
    c->Open();
    log.clear();
    Free(owner);
    // The probe's override still runs when the owner frees its connection, so the connection is
    // closed while its subclass part is intact.
    EXPECT_EQ(log, (Log{"InternalClose active"}));
}

TEST(Connection, Checks) {
    Log log;
    TComponentPtr<TProbeConnection> c(new TProbeConnection(&log));
    try {
        c->CheckActive();
        FAIL();
    } catch (const EConnectError& e) {
        EXPECT_EQ(e.Message(), "Connection is inactive");
    }
    EXPECT_NO_THROW(c->CheckInactive());
    c->Open();
    try {
        c->CheckInactive();
        FAIL();
    } catch (const EConnectError& e) {
        EXPECT_EQ(e.Message(), "Connection is active");
    }
    EXPECT_NO_THROW(c->CheckActive());
}

TEST(Connection, AbstractOperationsRaise) {
    // The base class has no open of its own: Open raises EAbstractError and leaves the connection
    // inactive.
    TComponentPtr<TConnection> c(new TConnection(nullptr));
    EXPECT_THROW(c->Open(), EAbstractError);
    EXPECT_FALSE(c->Active());
}

} // namespace
