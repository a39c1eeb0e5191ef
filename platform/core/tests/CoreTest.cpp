/*
 * Unit tests of the core library: string-list name/value and line-end rules, moves and
 * self-appends, component ownership and free notifications, streams, integer parsing, file names,
 * dates, the settable clock, the auto-reset event, command-line parameters and references by name
 * between roots. The stream test names its file with the process id.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Classes.h"
#include "platform/core/CommandLine.h"
#include "platform/core/DateTime.h"
#include "platform/core/Fixups.h"
#include "platform/core/Sync.h"

namespace {

TEST(StringList, NameValueRules) {
    TStringList l;
    l.Add("Key=1");
    l.Add("plain");
    l.Add("key=2");
    EXPECT_EQ(l.Values("KEY"), "1"); // first match, ignoring case
    EXPECT_EQ(l.IndexOfName("plain"), -1);
    l.SetValue("kEy", "x"); // replaces in place, keeps the place
    EXPECT_EQ(l[0], "kEy=x");
    l.SetValue("new", "v"); // appends
    EXPECT_EQ(l[3], "new=v");
    l.SetValue("KEY", ""); // removes the first match only
    EXPECT_EQ(l.Count(), 3);
    EXPECT_EQ(l.Values("key"), "2");
    EXPECT_EQ(l.Names(0), "");
    EXPECT_THROW(l.Strings(3), EListError);
    EXPECT_THROW(l.Delete(-1), EListError);
    l.Line(1) += "!"; // changed in place
    EXPECT_EQ(l[1], "key=2!");
    EXPECT_THROW(l.Line(3), EListError);
}

TEST(StringList, TextSplitsAnyLineEnd) {
    TStringList l;
    // CR LF, LF and a lone CR each end a line. Text() writes CR LF after every line, the last one
    // included.
    l.SetText("a\r\nb\nc\rd");
    ASSERT_EQ(l.Count(), 4);
    EXPECT_EQ(l[3], "d");
    EXPECT_EQ(l.Text(), "a\r\nb\r\nc\r\nd\r\n");
    // A line end at the very end adds no empty line, so the result is "x" and "" only.
    l.SetText("x\r\n\r\n");
    EXPECT_EQ(l.Count(), 2);
}

TEST(StringList, MoveTakesLinesAndObjectsAndLeavesTheSourceEmpty) {
    struct TMark : TObject {};
    TStringList a;
    a.Add("x");
    a.AddObject("y", std::make_unique<TMark>());
    const TObject* mark = a.HeldObject(1);
    // Moving hands over the owned object itself, as the pointer check shows, and leaves a with no
    // lines.
    TStringList b(std::move(a));
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(b.Text(), "x\r\ny\r\n");
    EXPECT_EQ(b.HeldObject(1), mark);
    TStringList c;
    c.Add("old");
    // Move assignment drops c's own line "old".
    c = std::move(b);
    EXPECT_EQ(b.Count(), 0);
    EXPECT_EQ(c.Text(), "x\r\ny\r\n");
    EXPECT_EQ(c.HeldObject(1), mark);
    TStringList& self = c;
    c = std::move(self); // onto itself: unchanged
    EXPECT_EQ(c.Count(), 2);
    // A copy still takes the lines only.
    TStringList d = c;
    EXPECT_EQ(d.Text(), c.Text());
    EXPECT_EQ(d.HeldObject(1), nullptr);
}

TEST(StringList, DeleteFirstAndAddStringsOntoItself) {
    TStringList l;
    l.SetText("a\nb\nc\nd");
    // A count of zero removes nothing. A count above Count() or below zero throws and leaves the
    // list as it was.
    l.DeleteFirst(0);
    EXPECT_EQ(l.Count(), 4);
    l.DeleteFirst(3);
    EXPECT_EQ(l.Text(), "d\r\n");
    EXPECT_THROW(l.DeleteFirst(2), EListError);
    EXPECT_THROW(l.DeleteFirst(-1), EListError);
    EXPECT_EQ(l.Count(), 1);
    l.Add("e");
    // Appending the list onto itself appends the two lines it had before, giving four.
    l.AddStrings(l);
    EXPECT_EQ(l.Text(), "d\r\ne\r\nd\r\ne\r\n");
    l.DeleteFirst(l.Count());
    EXPECT_EQ(l.Count(), 0);
}

// Logs each instance's pre-destruction step and destructor body, and forgets Ref when told that
// component is going.
struct Probe : TComponent {
    explicit Probe(TComponent* o, std::vector<std::string>* log) : TComponent(o), Log(log) {}
    ~Probe() override { Log->push_back("delete " + Name()); }
    void BeforeDestruction() noexcept override {
        TComponent::BeforeDestruction();
        Log->push_back("before " + Name());
    }
    void Notification(TComponent* c, TOperation op) override {
        if (op == TOperation::opRemove && c == Ref)
            Ref = nullptr;
    }
    std::vector<std::string>* Log;
    TComponent* Ref = nullptr;
};

TEST(Component, OwnerFreesChildrenWithPreDestructionStep) {
    std::vector<std::string> log;
    auto* owner = new Probe(nullptr, &log);
    owner->SetName("owner");
    auto* a = new Probe(owner, &log);
    a->SetName("a");
    auto* b = new Probe(owner, &log);
    b->SetName("b");
    EXPECT_EQ(owner->FindComponent("A"), a);
    // Children are freed after the owner's destructor body has logged, the last created first: b
    // before a.
    Free(owner);
    std::vector<std::string> expected{"before owner", "delete owner", "before b",
                                      "delete b",     "before a",     "delete a"};
    EXPECT_EQ(log, expected);
}

TEST(Component, FreeNotificationClearsReference) {
    std::vector<std::string> log;
    TComponentPtr<Probe> holder(new Probe(nullptr, &log));
    auto* target = new Probe(nullptr, &log);
    holder->Ref = target;
    // Asks to be told when target goes. Free(target) then sends opRemove, and Notification clears
    // Ref.
    holder->FreeNotification(target);
    EXPECT_FALSE(target->IsDestroying());
    Free(target);
    EXPECT_EQ(holder->Ref, nullptr);
}

struct Watcher : TComponent {
    using TComponent::TComponent;
    void Notification(TComponent* c, TOperation op) override {
        if (op == TOperation::opRemove && OnRemove)
            OnRemove(c);
    }
    std::function<void(TComponent*)> OnRemove;
};

TEST(Component, FreeNotificationCopesWithHandlersThatFreeOrWatch) {
    TComponentPtr<Watcher> first(new Watcher(nullptr));
    TComponentPtr<Watcher> late(new Watcher(nullptr));
    auto* second = new Watcher(nullptr);
    auto* target = new Watcher(nullptr);
    first->FreeNotification(target);
    second->FreeNotification(target);
    int lateTold = 0;
    late->OnRemove = [&](TComponent* c) { lateTold += c == target; };
    // The first handler frees the second watcher and makes a third one ask for the notice.
    first->OnRemove = [&](TComponent* c) {
        if (c == target) {
            FreeAndNil(second);
            late->FreeNotification(target);
        }
    };
    Free(target);
    // second, freed during the notice, must not be reached, while late, which asked during the
    // notice, is told exactly once.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(lateTold, 1);
}

TEST(Component, NotificationAskedAfterPreDestructionIsDropped) {
    TComponentPtr<Watcher> holder(new Watcher(nullptr));
    auto* target = new Watcher(nullptr);
    // Running the pre-destruction step by hand puts target in that state before the request is
    // made.
    target->BeforeDestruction();
    holder->FreeNotification(target);
    Free(target);
    holder.reset(); // must not reach the freed target
}

TEST(Streams, MemoryAndFile) {
    TMemoryStream m;
    m.WriteString("hello");
    EXPECT_EQ(m.Size(), 5);
    m.SetPosition(1);
    // ReadRest reads from position 1 to the end, leaving nothing for the one-byte ReadBuffer
    // below.
    EXPECT_EQ(m.ReadRest(), "ello");
    char c;
    EXPECT_THROW(m.ReadBuffer(&c, 1), EReadError);

    // Other builds may run this test at the same time.
    std::string name =
        ::testing::TempDir() + "core_stream_test_" + std::to_string(::getpid()) + ".txt";
    ::unlink(name.c_str());
    // Opening for writing does not create the file, and the name was removed just above.
    EXPECT_THROW(TFileStream(name, fmOpenWrite), EFOpenError);
    {
        TFileStream f(name, fmCreate, 0600);
        f.WriteString("abc");
    }
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    TFileStream f(name, fmOpenRead);
    EXPECT_EQ(f.Size(), 3);
    EXPECT_EQ(f.ReadRest(), "abc");
    try {
        TFileStream bad("/nonexistent-dir/x", fmCreate);
        FAIL();
    } catch (const EFCreateError& e) {
        // The expected message quotes the name and ends in the system's text without a full stop.
        EXPECT_EQ(e.Message(),
                  "Cannot create file \"/nonexistent-dir/x\". No such file or directory");
    }
    ::unlink(name.c_str());
}

TEST(Integers, RunTimeSyntax) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {{"42", true, 42},
                 {"-42", true, -42},
                 {"+7", true, 7},
                 {"$1F", true, 31},
                 {"0x1f", true, 31},
                 {"x1F", true, 31},
                 {"-0x1F", true, -31},
                 {"$FFFFFFFF", true, -1},
                 {"2147483647", true, INT32_MAX},
                 {"2147483648", false, 0},
                 {"-2147483648", true, INT32_MIN},
                 {"", false, 0},
                 {"12x", false, 0},
                 {"1 ", false, 0},
                 {"  5", true, 5},
                 {"-", false, 0},
                 {"$", false, 0}};
    // As traced through ScanInt, "2147483648" passes the decimal limit and fails while
    // "-2147483648" fits. "$FFFFFFFF" uses the whole 32 bits and reads as -1. "1 ", "12x", "-" and
    // "$" fail.
    for (const auto& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // Text that fails to parse gives the default.
    EXPECT_EQ(StrToIntDef("abc", -1), -1);
}

TEST(FileNames, ChangeFileExt) {
    // A name without an extension gets one appended, an existing extension is replaced, and a dot
    // in a folder name is ignored.
    EXPECT_EQ(ChangeFileExt("/opt/kavu/KAVUClnt", ".INI"), "/opt/kavu/KAVUClnt.INI");
    EXPECT_EQ(ChangeFileExt("/opt/kavu/KAVUClnt.exe", ".INI"), "/opt/kavu/KAVUClnt.INI");
    EXPECT_EQ(ChangeFileExt("/opt/k.d/prog", ".INI"), "/opt/k.d/prog.INI");
}

TEST(DateTime, EncodeDecode) {
    // A leap day at 23:59:59.045 decodes back field by field.
    TDateTime d = EncodeDate(2004, 2, 29) + EncodeTime(23, 59, 59, 45);
    TDateTimeParts p = DecodeDateTime(d);
    EXPECT_EQ(p.Year, 2004);
    EXPECT_EQ(p.Month, 2);
    EXPECT_EQ(p.Day, 29);
    EXPECT_EQ(p.Hour, 23);
    EXPECT_EQ(p.Sec, 59);
    EXPECT_EQ(p.MSec, 45);
    // The scale's day zero encodes as 0.0. A day missing from its month, and hour 24, throw
    // EConvertError.
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_THROW(EncodeDate(2003, 2, 29), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    // A value with no time part prints the date alone; with a time part, the time follows in
    // 24-hour form.
    EXPECT_EQ(DateTimeToStr(EncodeDate(2003, 8, 14)), "2003-08-14");
    EXPECT_EQ(DateTimeToStr(EncodeDate(2003, 8, 14) + EncodeTime(9, 5, 7, 0)),
              "2003-08-14 09:05:07");
}

TEST(DateTime, SettableClock) {
    SetNowFunction([] { return 1.5; });
    EXPECT_EQ(Now(), 1.5);
    // Passing null brings back the system clock, whose value is well past 40000.
    SetNowFunction(nullptr);
    EXPECT_GT(Now(), 40000.0);
}

TEST(Sync, EventWaitIsBounded) {
    // An auto-reset event that starts unset.
    TEvent e(false);
    EXPECT_EQ(e.WaitFor(10), TWaitResult::wrTimeout);
    e.SetEvent();
    // WaitFor(0) still sees the set flag and consumes it.
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout); // auto reset
}

TEST(CommandLine, EmptyArgumentsAreNoParameters) {
    // The empty argument is not counted: "b" is parameter 2, and an index past ParamCount() gives
    // an empty string.
    SetParams({"/bin/prog", "a", "", "b"});
    EXPECT_EQ(ParamCount(), 2);
    EXPECT_EQ(ParamStr(2), "b");
    EXPECT_EQ(ParamStr(3), "");
}

} // namespace

// Two references are queued before the root is registered. Afterwards the one whose component
// exists resolves, while the one naming a missing component stays pending until its holder drops
// it.
TEST(Component, ReferencesByNameWaitForTheirRoot) {
    TComponentPtr<TComponent> holder(new TComponent(nullptr));
    TComponentPtr<TComponent> form(new TComponent(nullptr));
    form->SetName("KAVUForm");
    auto* pane = new TComponent(form.get());
    pane->SetName("Log1");
    TComponent* got = nullptr;
    int assigned = 0;
    // Root and component names match ignoring case.
    AddGlobalFixup(holder.get(), "kavuform.LOG1", [&](TComponent* c) {
        got = c;
        ++assigned;
    });
    AddGlobalFixup(holder.get(), "KAVUForm.Missing", [&](TComponent*) { ++assigned; });
    EXPECT_EQ(PendingGlobalFixups(holder.get()), 2);
    GlobalFixupReferences(); // the form is not registered yet
    EXPECT_EQ(got, nullptr);

    RegisterGlobalComponent(form.get());
    EXPECT_EQ(FindGlobalComponent("KAVUFORM"), form.get());
    GlobalFixupReferences();
    EXPECT_EQ(got, pane);
    EXPECT_EQ(assigned, 1);
    EXPECT_EQ(PendingGlobalFixups(holder.get()), 1); // no such component: still waiting

    // Once the root is known, a new reference resolves at once; a holder's rest is dropped.
    AddGlobalFixup(holder.get(), "KAVUForm.Log1", [&](TComponent*) { ++assigned; });
    EXPECT_EQ(assigned, 2);
    RemoveGlobalFixups(holder.get());
    EXPECT_EQ(PendingGlobalFixups(), 0);
    UnregisterGlobalComponent(form.get());
    EXPECT_EQ(FindGlobalComponent("KAVUForm"), nullptr);
}
