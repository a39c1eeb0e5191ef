/*
 * Tests TAPIErrorNumber, TAPIErrorText, TAPICheck and RaiseTAPIError, then the TTAPILine
 * component's opening, closing, callback dispatch and freeing. LineStandIn records each line API
 * call, can be scripted to fail, and keeps system error texts, so the tests can assert which calls
 * were made. TProbeLine objects and the fixture's event handlers all append to one shared Log, so
 * each test checks the exact order of events, callbacks and frees. TFakeHost registers itself as
 * application host, so exceptions that escape callbacks or destruction end up in its Reported
 * list. Each fixture resets LineStandIn before and after its test so recorded calls and scripts
 * never carry over.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "framework/TAPI.h"
#include "framework/TAPICom.h"
#include "platform/core/AppHost.h"

namespace {

using Log = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Error numbers and texts

TEST(TAPIErrorNumber, MapsEachFamilyOfCodes) {
    // The rows agree with one rule. Codes above $FFFF0000 keep their low 16 bits. Otherwise, codes
    // with bit $10000000 set become code - $90000000 + $F000, and the rest become code - $80000000
    // + $E000, all modulo 2^32. For example, $FFFF0000 gives $FFFF0000 - $90000000 + $F000 =
    // $6FFFF000, and 0 gives $8000E000.
    const struct {
        uint32_t Code, Number;
    } cases[] = {
        {0x80000001, 0xE001},     {0x8000005C, 0xE05C}, {0x8000005D, 0xE05D}, {0x90000001, 0xF001},
        {0x90000005, 0xF005},     {0xFFFFFFFF, 0xFFFF}, {0xFFFFFFFE, 0xFFFE}, {0xFFFF0001, 0x0001},
        {0xFFFF0000, 0x6FFFF000}, // not above $FFFF0000, bit $10000000 set
        {0, 0x8000E000},          // modulo 2^32
    };
    // Streaming the code in hex on failure names the row that broke.
    for (const auto& c : cases)
        EXPECT_EQ(TAPIErrorNumber(c.Code), c.Number) << std::hex << c.Code;
}

// The named codes group by group, as consecutive runs from their first code.
TEST(TAPIErrorText, NamesAllEightySevenCodesAndNothingElse) {
    const struct {
        uint32_t First;
        const char* Names;
    } groups[] = {
        {0x80000001, "ALLOCATED BADDEVICEID BEARERMODEUNAVAIL"},
        {0x80000005, "CALLUNAVAIL COMPLETIONOVERRUN CONFERENCEFULL DIALBILLING DIALDIALTONE "
                     "DIALPROMPT DIALQUIET INCOMPATIBLEAPIVERSION INCOMPATIBLEEXTVERSION"},
        {0x8000000F, "INUSE INVALADDRESS INVALADDRESSID INVALADDRESSMODE INVALADDRESSSTATE "
                     "INVALAPPHANDLE INVALAPPNAME INVALBEARERMODE INVALCALLCOMPLMODE "
                     "INVALCALLHANDLE INVALCALLPARAMS INVALCALLPRIVILEGE INVALCALLSELECT "
                     "INVALCALLSTATE INVALCALLSTATELIST INVALCARD INVALCOMPLETIONID"},
        {0x80000021, "INVALCONSULTCALLHANDLE INVALCOUNTRYCODE INVALDEVICECLASS "
                     "INVALDEVICEHANDLE INVALDIALPARAMS INVALDIGITLIST INVALDIGITMODE "
                     "INVALDIGITS INVALEXTVERSION INVALGROUPID INVALLINEHANDLE INVALLINESTATE "
                     "INVALLOCATION INVALMEDIALIST INVALMEDIAMODE INVALMESSAGEID"},
        {0x80000032, "INVALPARAM INVALPARKID INVALPARKMODE INVALPOINTER INVALPRIVSELECT "
                     "INVALRATE INVALREQUESTMODE"},
        {0x8000003A, "INVALTERMINALMODE INVALTIMEOUT INVALTONE INVALTONELIST INVALTONEMODE "
                     "INVALTRANSFERMODE LINEMAPPERFAILED NOCONFERENCE NODEVICE NODRIVER NOMEM "
                     "NOREQUEST NOTOWNER NOTREGISTERED OPERATIONFAILED OPERATIONUNAVAIL "
                     "RATEUNAVAIL RESOURCEUNAVAIL REQUESTOVERRUN STRUCTURETOOSMALL "
                     "TARGETNOTFOUND TARGETSELF UNINITIALIZED USERUSERINFOTOOBIG REINIT "
                     "ADDRESSBLOCKED BILLINGREJECTED INVALFEATURE NOMULTIPLEINSTANCE "
                     "INVALAGENTID INVALAGENTGROUP INVALPASSWORD INVALAGENTSTATE "
                     "INVALAGENTACTIVITY DIALVOICEDETECT"},
    };
    // Entries left empty are the codes in range that must have no text.
    std::vector<std::string> expected(0x5E); // index: code - $80000000, up to $8000005D
    int named = 0;
    for (const auto& g : groups) {
        // Names are split on whitespace and take consecutive codes. The concatenated literals
        // therefore need their trailing spaces, or two names would merge and shift every later
        // code.
        std::istringstream names(g.Names);
        uint32_t code = g.First;
        for (std::string name; names >> name; ++code, ++named)
            expected[code - 0x80000000] = "TAPI error: LINEERR_" + name;
    }
    // Guards the table itself: the runs hold 3 + 9 + 17 + 16 + 7 + 35 = 87 names.
    EXPECT_EQ(named, 87);
    // This walks every code from $80000000 to $8000005D. That includes the gaps $00, $04, $0E,
    // $20, $31, $39 and $5D, which the runs leave empty and which must give "".
    for (uint32_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(TAPIErrorText(0x80000000 + i), expected[i]) << std::hex << 0x80000000 + i;
    // A literal check that does not depend on the table-building loop, so a slip in that loop
    // cannot make both sides agree.
    EXPECT_EQ(TAPIErrorText(0x80000001), "TAPI error: LINEERR_ALLOCATED");
    // Codes outside the named range, on both sides of it, have no text.
    for (uint32_t code : {0u, 1u, 0x7FFFFFFFu, 0x90000001u, 0xFFFFFFFEu})
        EXPECT_EQ(TAPIErrorText(code), "") << std::hex << code;
}

class TAPICheckTest : public testing::Test {
protected:
    void SetUp() override { LineStandIn::Reset(); }
    void TearDown() override { LineStandIn::Reset(); }

    // Returns the ETAPIError message, or a marker string when TAPICheck returns normally. The cast
    // makes codes from $80000000 up negative, which is how TAPICheck sees them.
    static std::string Raised(uint32_t aCode) {
        try {
            TAPICheck(static_cast<int32_t>(aCode));
        } catch (const ETAPIError& e) {
            return e.Message();
        }
        return "(no exception)";
    }
};

TEST_F(TAPICheckTest, SuccessPassesUnchanged) {
    // A positive result such as 7 is not a failure and comes back as it was given.
    EXPECT_EQ(TAPICheck(0), 0);
    EXPECT_EQ(TAPICheck(7), 7);
}

// A named code raises its LINEERR text. An unnamed one falls back to TAPIErrorNumber in hex, e.g.
// $80000004 gives E004 and $FFFFFFFE gives FFFE.
TEST_F(TAPICheckTest, TextOfTheCodeThenTheNumberInHex) {
    const struct {
        uint32_t Code;
        const char* Text;
    } cases[] = {
        {0x80000002, "TAPI error: LINEERR_BADDEVICEID"},
        {0x80000004, "TAPI error: E004"},
        {0x8000000E, "TAPI error: E00E"},
        {0x90000005, "TAPI error: F005"},
        {0xFFFFFFFE, "TAPI error: FFFE"}, // -2
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised(c.Code), c.Text) << std::hex << c.Code;
}

TEST_F(TAPICheckTest, SystemTextComesFirstWithoutItsTrailingDotsAndBreaks) {
    // The system text is keyed by the number, not the raw code: $80000002 maps to $E002. Its
    // trailing dot, space and CR LF are stripped.
    LineStandIn::SetSystemErrorText(0xE002, "The device is not there. \r\n");
    LineStandIn::SetSystemErrorText(0xE004, "...\r\n"); // nothing left: the next text serves
    EXPECT_EQ(Raised(0x80000002), "The device is not there");
    // "...\r\n" trims to nothing, so $80000004 falls back to its number text.
    EXPECT_EQ(Raised(0x80000004), "TAPI error: E004");
}

TEST(RaiseTAPIError, RaisesItsMessage) {
    try {
        RaiseTAPIError("no line");
        // Reached only if RaiseTAPIError returned instead of throwing.
        FAIL();
    } catch (const ETAPIError& e) {
        EXPECT_EQ(e.Message(), "no line");
    }
}

// ---------------------------------------------------------------------------
// The line component

// Records its callbacks and its destruction into a shared log.
class TProbeLine : public TTAPILineObject {
public:
    // Holds a reference to the fixture's log, so a probe must not outlive the fixture.
    TProbeLine(Log& aLog, std::string aName) : FLog(aLog), FName(std::move(aName)) {}
    // Logging "free NAME" from the destructor lets tests check the order in which a line frees its
    // line objects.
    ~TProbeLine() override { FLog.push_back("free " + FName); }
    void Callback(uint32_t aDevice, uint32_t aMessage, uint32_t aParam1, uint32_t aParam2,
                  uint32_t aParam3) override {
        // Logs the name, then the device, the message and the three parameters, e.g. "a 9 2 1 2
        // 3".
        FLog.push_back(Format("%s %u %u %u %u %u", FName.c_str(), aDevice, aMessage, aParam1,
                              aParam2, aParam3));
        // Lets a test run code in the middle of dispatch, such as throwing or releasing all lines.
        if (OnCall)
            OnCall();
    }
    std::function<void()> OnCall;

private:
    Log& FLog;
    std::string FName;
};

// Stands in for the application object: its title and its exception handler.
class TFakeHost : public TApplicationHost {
public:
    // Registered on construction and cleared on destruction. As a fixture member it covers the
    // whole test.
    TFakeHost() { SetApplicationHost(this); }
    ~TFakeHost() { SetApplicationHost(nullptr); }
    // lineInitialize receives this title as the application name.
    std::string Title() const override { return "KAVU Client"; }
    // Rethrowing recovers the exception so its what() text can be recorded for assertions.
    void HandleException(std::exception_ptr aError) noexcept override {
        try {
            std::rethrow_exception(aError);
        } catch (const std::exception& e) {
            Reported.push_back(e.what());
        }
    }
    Log Reported;
};

class TAPILineTest : public testing::Test {
protected:
    void SetUp() override { LineStandIn::Reset(); }
    // The global line some tests create is freed before the reset, so any shutdown it makes is
    // recorded and then cleared rather than seen by the next test.
    void TearDown() override {
        FreeTAPILine();
        LineStandIn::Reset();
    }

    // A component whose events go to the log.
    TTAPILine* NewLine(TComponent* aOwner = nullptr) {
        // The caller owns the result, through TComponentPtr, Free, or the owner passed in.
        auto* line = new TTAPILine(aOwner);
        line->BeforeOpen = [this](TConnection*) { FLog.push_back("BeforeOpen"); };
        line->AfterOpen = [this](TConnection*) { FLog.push_back("AfterOpen"); };
        line->BeforeClose = [this](TConnection*) { FLog.push_back("BeforeClose"); };
        line->AfterClose = [this](TConnection*) { FLog.push_back("AfterClose"); };
        return line;
    }
    TProbeLine* AddProbe(TTAPILine& aLine, const std::string& aName) {
        // Ownership moves into the line. The returned raw pointer stays valid only until the line
        // frees its line objects.
        auto probe = std::make_unique<TProbeLine>(FLog, aName);
        TProbeLine* raw = probe.get();
        aLine.AddLine(std::move(probe));
        return raw;
    }
    // Reduces the recorded calls to their function names for whole-list comparisons.
    static Log ApiCalls() {
        Log calls;
        for (const auto& c : LineStandIn::Calls())
            calls.push_back(c.Function);
        return calls;
    }

    TFakeHost FHost;
    Log FLog;
};

TEST_F(TAPILineTest, CreatedInactiveAndOpensThroughTheLineApi) {
    TComponentPtr<TTAPILine> line(NewLine());
    EXPECT_FALSE(line->Active());
    EXPECT_FALSE(line->KeepConnection);
    EXPECT_EQ(line->LineCount(), 0);
    // Open makes exactly one lineInitialize call, and LineApp afterwards is the handle that call
    // produced.
    line->Open();
    EXPECT_TRUE(line->Active());
    auto calls = LineStandIn::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Function, "lineInitialize");
    EXPECT_EQ(calls[0].AppName, "KAVU Client");
    EXPECT_EQ(line->LineApp(), calls[0].LineApp);
    EXPECT_EQ(line->NumDevs(), 0u);
    const HLINEAPP app = line->LineApp();
    line->Close();
    EXPECT_EQ(LineStandIn::Calls().back().Function, "lineShutdown");
    EXPECT_EQ(LineStandIn::Calls().back().LineApp, app);
    EXPECT_EQ(line->LineApp(), app); // kept after the close
    // Close pairs lineShutdown with the same handle, and the events bracket each step.
    EXPECT_EQ(FLog, (Log{"BeforeOpen", "AfterOpen", "BeforeClose", "AfterClose"}));
}

TEST_F(TAPILineTest, FailedOpenRaisesTheTextAndCallsNoShutdown) {
    TComponentPtr<TTAPILine> line(NewLine());
    // 0x80000044 is NOMEM: the last run starts at $3A, and NOMEM is its eleventh name.
    LineStandIn::ScriptInitialize(static_cast<int32_t>(0x80000044)); // NOMEM
    try {
        line->Open();
        FAIL();
    } catch (const ETAPIError& e) {
        EXPECT_EQ(e.Message(), "TAPI error: LINEERR_NOMEM");
    }
    // After a failed initialize, BeforeOpen has fired, AfterOpen has not, and no lineShutdown is
    // attempted.
    EXPECT_FALSE(line->Active());
    EXPECT_EQ(ApiCalls(), Log{"lineInitialize"});
    EXPECT_EQ(FLog, Log{"BeforeOpen"});
}

TEST_F(TAPILineTest, FailedShutdownRaisesAndLeavesItOpen) {
    TComponentPtr<TTAPILine> line(NewLine());
    line->Open();
    LineStandIn::ScriptShutdown(-1);
    // The scripted failure affects one shutdown. The component stays Active so Close can be
    // retried.
    EXPECT_THROW(line->Close(), ETAPIError);
    EXPECT_TRUE(line->Active());
    line->Close(); // a second attempt reaches the API again
    EXPECT_FALSE(line->Active());
    // The retry really shut the application down, leaving no open handle.
    EXPECT_TRUE(LineStandIn::OpenLineApps().empty());
}

TEST_F(TAPILineTest, CallbacksByMessageNumber) {
    TComponentPtr<TTAPILine> line(NewLine());
    line->OnHandleCallback = [this](uint32_t d, uint32_t m, TLineInstance i, uint32_t p1,
                                    uint32_t p2, uint32_t p3) {
        FLog.push_back(
            Format("event %u %u %s %u %u %u", d, m, i == 0 ? "0" : "instance", p1, p2, p3));
    };
    AddProbe(*line, "b");
    TProbeLine* a = AddProbe(*line, "a");
    AddProbe(*line, "c");
    // Probe a is added between b and c, so matching by identity is tested rather than matching by
    // position.
    const TLineInstance target = a->Identity();
    for (uint32_t message = 0; message <= 26; ++message) {
        // Messages 0-3, 6-12 and 21-24 also reach the line object whose identity matches. The
        // others, e.g. 4, 13 and 25, reach only OnHandleCallback.
        const bool forLines =
            message <= 3 || (message >= 6 && message <= 12) || (message >= 21 && message <= 24);
        FLog.clear();
        line->HandleCallback(9, message, target, 1, 2, 3);
        // The event always comes first, e.g. message 2 logs "event 9 2 instance 1 2 3" and then "a
        // 9 2 1 2 3". Probes b and c are never called.
        Log expected{Format("event 9 %u instance 1 2 3", message)};
        if (forLines)
            expected.push_back(Format("a 9 %u 1 2 3", message));
        EXPECT_EQ(FLog, expected) << "message " << message;
    }
    // An instance value that is no line object's identity reaches the event only.
    FLog.clear();
    line->OnHandleCallback = nullptr;
    line->HandleCallback(0, 2, 0, 0, 0, 0);
    EXPECT_TRUE(FLog.empty());
}

TEST_F(TAPILineTest, NothingToCallDoesNothing) {
    TComponentPtr<TTAPILine> line(NewLine());
    // With no handler and no line objects, both a line message (2) and a non-line one (4) log
    // nothing.
    line->HandleCallback(0, 2, 0, 0, 0, 0);
    line->HandleCallback(0, 4, 0, 0, 0, 0);
    EXPECT_TRUE(FLog.empty());
}

TEST_F(TAPILineTest, CallbackExceptionEndsItsHandlingAndGoesToTheApplication) {
    // LineCallback is the global entry point and forwards to the component returned by TAPILine().
    CreateTAPILine();
    TTAPILine* line = TAPILine();
    line->OnHandleCallback = [this](uint32_t, uint32_t aMessage, TLineInstance, uint32_t, uint32_t,
                                    uint32_t) {
        FLog.push_back("event");
        if (aMessage == 1)
            throw Exception("handler failed");
    };
    TProbeLine* a = AddProbe(*line, "a");
    // An instance of another component still reaches the global one.
    LineCallback(0, 1, a->Identity(), 0, 0, 0);
    // Message 1 is a line message, yet probe a logs nothing: the handler's exception ends the
    // handling before line objects are reached.
    EXPECT_EQ(FLog, Log{"event"});
    EXPECT_EQ(FHost.Reported, Log{"handler failed"});

    // A line object that fails stops the ones after it.
    AddProbe(*line, "b");
    AddProbe(*line, "c");
    a->OnCall = [] { throw Exception("line failed"); };
    FLog.clear();
    LineCallback(0, 2, a->Identity(), 0, 0, 0);
    // Probe a runs and throws, so b and c are not called and the error goes to the host.
    EXPECT_EQ(FLog, (Log{"event", "a 0 2 0 0 0"}));
    EXPECT_EQ(FHost.Reported.back(), "line failed");
    // A failing callback neither removes line objects nor opens the line.
    EXPECT_EQ(line->LineCount(), 3);
    EXPECT_FALSE(line->Active());
}

TEST_F(TAPILineTest, LineObjectThatReleasesTheLinesMeetsTheBoundsCheck) {
    CreateTAPILine();
    TTAPILine* line = TAPILine();
    TProbeLine* a = AddProbe(*line, "a");
    AddProbe(*line, "b");
    // Releasing every line from inside a callback empties the list while dispatch is still walking
    // it.
    a->OnCall = [line] { line->ReleaseLines(); };
    LineCallback(0, 2, a->Identity(), 0, 0, 0);
    ASSERT_EQ(FHost.Reported.size(), 1u);
    // Dispatch's next access asks for index 1 of the now empty list and raises the bounds error,
    // which reaches the host rather than the caller.
    EXPECT_EQ(FHost.Reported[0], "List index out of bounds (1)");
    EXPECT_EQ(line->LineCount(), 0);
}

TEST_F(TAPILineTest, ReleaseLinesFreesLastFirstAndClosesUnlessKept) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "KeepConnection" : "no KeepConnection");
        TComponentPtr<TTAPILine> line(NewLine());
        line->KeepConnection = keep;
        AddProbe(*line, "a");
        AddProbe(*line, "b");
        line->Open();
        FLog.clear();
        // Frees last-added first (b, then a). Without KeepConnection it also closes, with both
        // close events.
        line->ReleaseLines();
        EXPECT_EQ(line->LineCount(), 0);
        EXPECT_EQ(line->Active(), keep);
        if (keep)
            EXPECT_EQ(FLog, (Log{"free b", "free a"}));
        else
            EXPECT_EQ(FLog, (Log{"free b", "free a", "BeforeClose", "AfterClose"}));
        // Frees this round's line before the next round. Clearing the log afterwards drops
        // anything its destruction logged.
        line.reset();
        FLog.clear();
    }
}

TEST_F(TAPILineTest, FreeingAnInactiveLineCallsNothing) {
    TTAPILine* line = NewLine();
    AddProbe(*line, "a");
    Free(line);
    // Freeing an inactive line only frees its line objects: no API call and no close events.
    EXPECT_EQ(FLog, Log{"free a"});
    EXPECT_TRUE(LineStandIn::Calls().empty());
}

TEST_F(TAPILineTest, FreeingAnActiveLineShutsDownWithEventsOnlyWithoutKeepConnection) {
    const struct {
        bool Keep;
        Log Events;
    } cases[] = {
        {false, {"free b", "free a", "BeforeClose", "AfterClose"}},
        {true, {"free b", "free a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keep ? "KeepConnection" : "no KeepConnection");
        // The reset is needed per case because ApiCalls compares the whole recorded list.
        LineStandIn::Reset();
        TTAPILine* line = NewLine();
        line->KeepConnection = c.Keep;
        AddProbe(*line, "a");
        AddProbe(*line, "b");
        line->Open();
        FLog.clear();
        Free(line);
        EXPECT_EQ(FLog, c.Events);
        // Freeing an active line always calls lineShutdown, even with KeepConnection, though only
        // then without close events.
        EXPECT_EQ(ApiCalls(), (Log{"lineInitialize", "lineShutdown"}));
        EXPECT_TRUE(LineStandIn::OpenLineApps().empty());
        FLog.clear();
    }
}

TEST_F(TAPILineTest, FailedShutdownWhileFreedGoesToTheApplication) {
    std::string expected;
    try {
        // The expected text is obtained from TAPICheck itself, so the test does not depend on how
        // -1 is worded.
        TAPICheck(-1);
    } catch (const ETAPIError& e) {
        expected = e.Message();
    }
    TTAPILine* line = NewLine();
    line->Open();
    LineStandIn::ScriptShutdown(-1);
    FLog.clear();
    Free(line);
    EXPECT_EQ(FHost.Reported, Log{expected});
    // BeforeClose fires but AfterClose does not, because shutdown failed. The error reaches the
    // host instead of escaping Free.
    EXPECT_EQ(FLog, Log{"BeforeClose"});
    // The connection's own destruction closes it after all.
    EXPECT_TRUE(LineStandIn::OpenLineApps().empty());
}

TEST_F(TAPILineTest, AHandlerThatClearsItsEventRunsToItsEnd) {
    TComponentPtr<TTAPILine> line(NewLine());
    const std::string said(64, 'x'); // too long to live inside the handler's own storage
    line->OnHandleCallback = [&, said](uint32_t, uint32_t, TLineInstance, uint32_t, uint32_t,
                                       uint32_t) {
        // This assignment destroys the lambda that is running, along with its copy of said. The
        // push after it must still log said.
        line->OnHandleCallback = nullptr;
        FLog.push_back(said);
    };
    line->BeforeOpen = [&, said](TConnection*) {
        line->BeforeOpen = nullptr;
        FLog.push_back(said);
    };
    line->HandleCallback(0, 1, 0, 0, 0, 0);
    // The handler is now empty, so this call logs nothing.
    line->HandleCallback(0, 1, 0, 0, 0, 0);
    line->Open();
    // One said from the first callback, one from BeforeOpen clearing itself, then the untouched
    // AfterOpen.
    EXPECT_EQ(FLog, (Log{said, said, "AfterOpen"}));
}

TEST_F(TAPILineTest, OwnedLineIsFreedWithItsOwnerAndShutsDown) {
    TComponentPtr<TComponent> owner(new TComponent(nullptr));
    TTAPILine* line = NewLine(owner.get());
    line->Open();
    FLog.clear();
    owner.reset();
    // The owner marks what it owns as being destroyed first: no close events.
    EXPECT_TRUE(FLog.empty());
    // Even without close events, the line application is shut down.
    EXPECT_TRUE(LineStandIn::OpenLineApps().empty());
}

TEST_F(TAPILineTest, GlobalLineIsCreatedOnceAndNeverOpened) {
    EXPECT_EQ(TAPILine(), nullptr);
    {
        // The scope creates the global line on entry and frees it on exit.
        TTAPILineScope scope;
        TTAPILine* line = TAPILine();
        ASSERT_NE(line, nullptr);
        // A second create keeps the existing instance.
        CreateTAPILine();
        EXPECT_EQ(TAPILine(), line);
        EXPECT_FALSE(line->Active());
        EXPECT_EQ(line->Owner(), nullptr);
    }
    EXPECT_EQ(TAPILine(), nullptr);
    // Creating and freeing the global line never touches the line API.
    EXPECT_TRUE(LineStandIn::Calls().empty());
    // Must be harmless when no global line exists.
    LineCallback(0, 2, 0, 0, 0, 0); // without the global instance: nothing
}

TEST_F(TAPILineTest, CallbacksOfAnOpenLineArriveThroughTheApi) {
    CreateTAPILine();
    TTAPILine* line = TAPILine();
    TProbeLine* a = AddProbe(*line, "a");
    line->Open();
    FLog.clear();
    // Delivery goes by the application handle from Open. Message 2 is a line message, so probe a
    // logs device 4 and parameters 5, 6, 7.
    ASSERT_TRUE(LineStandIn::DeliverCallback(line->LineApp(), 4, 2, a->Identity(), 5, 6, 7));
    EXPECT_EQ(FLog, Log{"a 4 2 5 6 7"});
}

} // namespace
