/*
 * Google Test checks of the password protection through its public functions: round trips, values
 * left plain, damaged values, and each state of the key file and its folders. Each test owns a
 * TTestConfigHome, so XDG_CONFIG_HOME points at a fresh temporary "config" folder and the key
 * file's path is known. Tests edit that file, its mode and the environment directly to reach each
 * case. ErrorOf turns the EProtectError of UnprotectPassword into its message, with an empty
 * string meaning no error.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/protect/Protect.h"
#include "platform/protect/tests/TestConfigHome.h"

using namespace std::string_literals;

namespace {

// Permission bits only, or -1 when the path cannot be stat'ed, which the tests read as "does not
// exist".
int ModeOf(const std::string& aPath) {
    struct stat st {};
    return ::stat(aPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string ReadAll(const std::string& aPath) {
    std::ifstream f(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Encodes separately from the code under test, to build stored values of chosen decoded lengths.
std::string Base64(const std::string& aBytes) {
    std::string r(4 * ((aBytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                                  reinterpret_cast<const unsigned char*>(aBytes.data()),
                                  static_cast<int>(aBytes.size()));
    r.resize(static_cast<size_t>(n));
    return r;
}

// Only EProtectError is caught; any other exception escapes and fails the test.
std::string ErrorOf(const std::string& aStored) {
    try {
        UnprotectPassword(aStored);
    } catch (const EProtectError& e) {
        return e.Message();
    }
    return "";
}

// Each test gets a configuration folder of its own.
class ProtectTest : public ::testing::Test {
protected:
    // "config" is the folder that TTestConfigHome points XDG_CONFIG_HOME at.
    std::string KeyFile() const { return FDir + "/config/KAVUClnt/password.key"; }

    TTestConfigHome FHome;
    // Declared after FHome, so it is initialised from a folder that already exists.
    const std::string FDir = FHome.Dir();
};

TEST_F(ProtectTest, RoundTripWithAKeyMadeOnFirstUse) {
    EXPECT_EQ(ProtectKeyFileName(), KeyFile());
    EXPECT_EQ(ModeOf(KeyFile()), -1);
    for (const std::string& plain :
         {""s, "secret"s, "p\xE1ss w=rd\x01\xFF"s, std::string(300, 'x')}) {
        SCOPED_TRACE(plain);
        const std::string a = ProtectPassword(plain), b = ProtectPassword(plain);
        EXPECT_TRUE(IsProtectedPassword(a));
        EXPECT_EQ(a.rfind("KAVUPROT1:", 0), 0u);
        EXPECT_NE(a, b); // a fresh nonce each time
        if (!plain.empty()) {
            // The plain text must not show through in the stored form.
            EXPECT_EQ(a.find(plain), std::string::npos);
        }
        EXPECT_EQ(UnprotectPassword(a), plain);
        EXPECT_EQ(UnprotectPassword(b), plain);
    }
    // Both folders created by MakeFolders get 0700.
    EXPECT_EQ(ModeOf(FDir + "/config"), 0700);
    EXPECT_EQ(ModeOf(FDir + "/config/KAVUClnt"), 0700);
    EXPECT_EQ(ModeOf(KeyFile()), 0600);
}

TEST_F(ProtectTest, PlainValuesPassUnchanged) {
    // A lower-case prefix and one missing its digit are not the prefix, so they pass as plain.
    for (const std::string& plain : {""s, "secret"s, "kavuprot1:abc"s, "KAVUPROT:x"s})
        EXPECT_EQ(UnprotectPassword(plain), plain);
    // Nothing was needed from the key.
    EXPECT_EQ(ModeOf(KeyFile()), -1);
}

TEST_F(ProtectTest, DamagedValuesAreRefused) {
    const std::string good = ProtectPassword("secret");
    std::string flipped = good;
    // For "secret" the stored text is 58 characters. The sixth from the end is Base64 index 42,
    // which encodes bytes 31 and 32 of the 34 decoded bytes, both in the tag, so the value still
    // decodes but fails authentication.
    flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';
    // Empty, non-Base64 characters, three decoded bytes, and the value cut by its last group,
    // which still decodes to 33 bytes and is refused by the tag. Then characters after the
    // padding, and a blank in place of one character.
    for (const std::string& bad : {"KAVUPROT1:"s, "KAVUPROT1:not base64!"s, "KAVUPROT1:QUJD"s,
                                   good.substr(0, good.size() - 4), good + "AAAA",
                                   good.substr(0, 14) + " " + good.substr(15), flipped}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(ErrorOf(bad), "");
    }
    EXPECT_EQ(ErrorOf(flipped), "The protected value cannot be turned back: it was protected with "
                                "another key (another user account) or is damaged");
    // Too short for its 12-byte nonce and 16-byte tag, at every length: never decrypted.
    for (size_t n = 0; n < 28; ++n) {
        SCOPED_TRACE(n);
        // Each length from 0 to 27 bytes decodes and then fails the length check, whatever padding
        // its Base64 has.
        EXPECT_EQ(ErrorOf("KAVUPROT1:" + Base64(std::string(n, '\x5A'))),
                  "The protected value is damaged");
    }
}

TEST_F(ProtectTest, AnotherAccountsKeyIsRefused) {
    const std::string stored = ProtectPassword("secret");
    // Another account has a key of its own.
    ASSERT_EQ(::unlink(KeyFile().c_str()), 0);
    // A fresh random key takes the removed one's place, standing for another account's key.
    ProtectPassword("other");
    EXPECT_NE(ErrorOf(stored), "");
    // No key at all.
    ASSERT_EQ(::unlink(KeyFile().c_str()), 0);
    // With no key file the value is refused and no new key is made.
    EXPECT_EQ(ErrorOf(stored), "The protected value cannot be turned back: the key file \"" +
                                   KeyFile() + "\" is missing");
    // A damaged key file.
    std::ofstream(KeyFile()) << "short";
    // The owner-only mode, whatever mode the new file got, ensures that the length check and not
    // the mode check refuses the five-byte file.
    ASSERT_EQ(::chmod(KeyFile().c_str(), 0600), 0);
    EXPECT_EQ(ErrorOf(stored), "The key file \"" + KeyFile() + "\" is damaged");
    // A damaged key blocks protecting as well; it is not replaced.
    EXPECT_THROW(ProtectPassword("x"), EProtectError);
}

// A key file of any other length than a key's 32 bytes, even the right key with more after
// it, is refused by both directions, naming the file, and left as it is.
TEST_F(ProtectTest, AKeyFileOfAnotherLengthIsRefusedNamingTheFile) {
    const std::string stored = ProtectPassword("secret");
    const std::string key = ReadAll(KeyFile());
    ASSERT_EQ(key.size(), 32u);
    // Lengths 0, 1, 31, 33 and 64: an empty file is damaged, not missing, and the right key
    // followed by more bytes is refused too.
    for (const std::string& content :
         {""s, key.substr(0, 1), key.substr(0, 31), key + "x", key + key}) {
        SCOPED_TRACE(content.size());
        // Truncating the existing file keeps its 0600 mode, so only the length is wrong.
        std::ofstream(KeyFile(), std::ios::binary | std::ios::trunc) << content;
        const std::string error = "The key file \"" + KeyFile() + "\" is damaged";
        EXPECT_EQ(ErrorOf(stored), error);
        try {
            ProtectPassword("x");
            ADD_FAILURE() << "protected with a damaged key";
        } catch (const EProtectError& e) {
            EXPECT_EQ(e.Message(), error);
        }
        // Neither direction rewrote the file.
        EXPECT_EQ(ReadAll(KeyFile()), content);
    }
    std::ofstream(KeyFile(), std::ios::binary | std::ios::trunc) << key;
    EXPECT_EQ(UnprotectPassword(stored), "secret");
}

// A creation of the key file killed half-way may leave its new file, holding the key, under
// a save's name: the next creation removes it, and so does each read of the key. The rows
// run in order: the first makes the key that the others read.
TEST_F(ProtectTest, MakingTheKeyRemovesTheNewFileAKilledCreationLeft) {
    std::filesystem::create_directories(FDir + "/config/KAVUClnt");
    const std::string left = KeyFile() + ".saving-Ab3xY9";
    std::string stored;
    const struct {
        const char* Name;
        std::function<void()> Use;
    } cases[] = {
        {"making the key", [&] { stored = ProtectPassword("secret"); }},
        {"reading it to turn a value back",
         [&] { EXPECT_EQ(UnprotectPassword(stored), "secret"); }},
        {"reading it to protect a value", [&] { ProtectPassword("other"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh leftover before each row shows that each kind of use removes it.
        std::ofstream(left) << std::string(32, 'k');
        c.Use();
        EXPECT_EQ(ModeOf(left), -1);
        EXPECT_EQ(ModeOf(KeyFile()), 0600);
    }
    EXPECT_EQ(UnprotectPassword(stored), "secret");
}

TEST_F(ProtectTest, AKeyThatCannotBeMadeIsAnError) {
    // The configuration folder's place is taken by a file.
    std::ofstream(FDir + "/config") << "x";
    try {
        ProtectPassword("secret");
        FAIL() << "no error";
    } catch (const EProtectError& e) {
        EXPECT_NE(std::string(e.Message()).find("Cannot create the key folder"), std::string::npos)
            << e.Message();
    }
}

TEST_F(ProtectTest, AKeyMadeInAnOpenFolderMakesTheFolderPrivate) {
    // Folders open to others, as an existing configuration folder may be.
    ASSERT_EQ(::mkdir((FDir + "/config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((FDir + "/config/KAVUClnt").c_str(), 0755), 0);
    // chmod sets 0755 whatever the umask took away during mkdir.
    ASSERT_EQ(::chmod((FDir + "/config/KAVUClnt").c_str(), 0755), 0);
    EXPECT_EQ(UnprotectPassword(ProtectPassword("secret")), "secret");
    // Only the key's own folder is made private.
    EXPECT_EQ(ModeOf(FDir + "/config/KAVUClnt"), 0700);
    EXPECT_EQ(ModeOf(KeyFile()), 0600);
}

TEST_F(ProtectTest, AKeyFileOthersCanReachIsNeverUsed) {
    const std::string stored = ProtectPassword("secret");
    // Each mode opens the file to group or others in a different way.
    for (const int mode : {0644, 0660, 0604}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(KeyFile().c_str(), static_cast<mode_t>(mode)), 0);
        EXPECT_EQ(ErrorOf(stored), "The key file \"" + KeyFile() +
                                       "\" can be reached by other users: allow its owner only "
                                       "(mode 0600)");
        // Protecting refuses the key too instead of replacing it.
        EXPECT_THROW(ProtectPassword("x"), EProtectError);
    }
    ASSERT_EQ(::chmod(KeyFile().c_str(), 0600), 0);
    EXPECT_EQ(UnprotectPassword(stored), "secret");
}

TEST_F(ProtectTest, AKeyFileOfAnotherAccountIsNeverUsed) {
    const std::string stored = ProtectPassword("secret");
    // The key is made before the skip, so an unprivileged run still covers creation.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the file to another account needs root";
    ASSERT_EQ(::chown(KeyFile().c_str(), 65534, 65534), 0);
    EXPECT_EQ(ErrorOf(stored),
              "The key file \"" + KeyFile() + "\" does not belong to this user account");
}

TEST_F(ProtectTest, WithoutXdgConfigHomeTheHomeFolderServes) {
    const char* home = std::getenv("HOME");
    // TTestConfigHome restores only the XDG variables, so HOME is saved here and put back at the
    // end.
    const std::string oldHome = home ? home : "";
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", FDir.c_str(), 1);
    // With XDG_CONFIG_HOME unset, the key lands under HOME's ".config".
    EXPECT_EQ(ProtectKeyFileName(), FDir + "/.config/KAVUClnt/password.key");
    EXPECT_EQ(UnprotectPassword(ProtectPassword("pw")), "pw");
    EXPECT_EQ(ModeOf(FDir + "/.config/KAVUClnt/password.key"), 0600);
    if (home)
        ::setenv("HOME", oldHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

} // namespace
