// The expected password of hello stored protected, as the client's settings dialog writes it,
// or plain; a protected value that cannot be turned back refuses every hello.
#include "ServerFixture.h"
#include "platform/protect/Protect.h"
#include "platform/protect/tests/TestConfigHome.h"

using namespace servertest;

namespace {

const std::string Refused = Wire("command=\"hello_rsp\"", {"<err_code>1</err_code>"});
const std::string Accepted =
    Wire("command=\"hello_rsp\"", {"<id>0</id>", "<ver>KAVU TEST SERVER 0.99</ver>"});

class HelloPasswordTest : public TServerTest {
protected:
    void SetUp() override {
        TServerTest::SetUp();
        Set("User", "app");
        Set("XA_IP_GP_XA", Target.Address());
    }
    // One hello with the password aSent; its answer and outcome. An accepted one is ended by
    // by, so that the next starts afresh.
    std::pair<std::string, std::string> Hello(const std::string& aSent) {
        TKAVUXML msg;
        msg.SetData(
            Wire("command=\"hello\"", {"<name>app</name>", "<password>" + aSent + "</password>"}));
        std::string summary = "-hello", outcome;
        Form->HandleMessage(msg, summary, outcome);
        EXPECT_EQ(summary, "-helloname=\"app\" password=\"***\"");
        const std::string answer = msg.Data();
        if (outcome == "OK") {
            TKAVUXML by;
            by.SetData(Wire("command=\"by\""));
            std::string s, o;
            Form->HandleMessage(by, s, o);
        }
        return {answer, outcome};
    }
    std::string LastPaneLine() const {
        const std::vector<std::string> l = LinesOf(*Form->Log2);
        return l.empty() ? std::string() : l.back();
    }

    TTestConfigHome Home;   // the protection key's folder
    TCallbackTarget Target; // the application's callback server
};

TEST_F(HelloPasswordTest, ProtectedAndPlainPassBothButAnUnusableValueRefuses) {
    const std::string stored = ProtectPassword("secret");
    ASSERT_TRUE(IsProtectedPassword(stored));
    std::string damaged = stored; // one letter of the nonce changed
    char& letter = damaged[std::string(ProtectedPrefix).size() + 1];
    letter = letter == 'A' ? 'B' : 'A';
    const std::string unusable =
        "The stored password (key \"Password\" of section \"KAVU\") cannot be used: ";
    const struct {
        const char* Name;
        std::string Stored, Sent, Account;
        bool Passes;
        std::string PaneLine; // the refusal's reason, "" for none
    } cases[] = {
        {"plain", "secret", "secret", "config", true, ""},
        {"plain, wrong", "secret", "guess", "config", false, ""},
        {"protected", stored, "secret", "config", true, ""},
        {"protected, wrong", stored, "guess", "config", false, ""},
        {"the stored text itself sent", stored, stored, "config", false, ""},
        {"damaged", damaged, "secret", "config", false,
         unusable + "The protected value cannot be turned back: it was protected with another key "
                    "(another user account) or is damaged; the hello is refused"},
        {"another account's", stored, "secret", "other", false,
         unusable + "The protected value cannot be turned back: the key file \"" + Home.Dir() +
             "/other/KAVUClnt/password.key\" is missing; the hello is refused"},
        // The value that can't be used is no password either.
        {"a damaged value sent itself", damaged, damaged, "config", false, ""},
        {"another account's value sent itself", stored, stored, "other", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Set("Password", c.Stored);
        Home.UseAccount(c.Account);
        const auto [answer, outcome] = Hello(c.Sent);
        EXPECT_EQ(answer, c.Passes ? Accepted : Refused);
        EXPECT_EQ(outcome, c.Passes ? "OK" : "Unautorized");
        EXPECT_FALSE(Form->SessionOpen());
        if (!c.PaneLine.empty()) {
            EXPECT_TRUE(Eventually([&] { return LastPaneLine() == c.PaneLine; })) << LastPaneLine();
        }
    }
}

} // namespace
