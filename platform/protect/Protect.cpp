/*
 * Turns a password into a prefixed text form and back, using AES-256-GCM under a 32-byte random
 * key kept in a per-user file. ProtectPassword and UnprotectPassword both go through LoadKey.
 * LoadKey finds the folder from XDG_CONFIG_HOME or the home folder, and ReadKey checks the key
 * file's type, owner, mode and length. Only protecting creates the folder and key when no key file
 * exists. The stored form is the prefix followed by Base64 of nonce, ciphertext and tag, with the
 * Purpose text authenticated alongside, and every failure is raised as EProtectError through Fail.
 */
#include "platform/protect/Protect.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/core/FileSave.h"

// Matched case-sensitively at the very start of a stored value; changing it would make every value
// stored before read as plain text.
const char* const ProtectedPrefix = "KAVUPROT1:";

namespace {

// AES-256 takes a 32-byte key; ReadKey accepts a key file of exactly this length and no other.
constexpr size_t KeySize = 32;
constexpr size_t NonceSize = 12;
// Stored after the ciphertext; with the nonce in front it sets the 28-byte minimum of a decoded
// value.
constexpr size_t TagSize = 16;
// Binds a protected value to its use, so a value made for another purpose does not pass.
constexpr char Purpose[] = "KAVUClnt password";

[[noreturn]] void Fail(const std::string& aText) {
    throw EProtectError(aText);
}

std::string EnvDir(const char* aName) {
    const char* v = std::getenv(aName);
    // Relative paths are not valid here and are ignored, as an unset variable is.
    return v && v[0] == '/' ? std::string(v) : std::string();
}

// HOME comes first, then the account's password-database entry; like HOME, that entry is used only
// when it is an absolute path.
std::string HomeDir() {
    std::string home = EnvDir("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return std::string();
}

// XDG_CONFIG_HOME, or HOME plus "/.config", with "/KAVUClnt" appended. It is computed anew on each
// call, so a changed environment moves the key.
std::string KeyFolder() {
    std::string base = EnvDir("XDG_CONFIG_HOME");
    if (base.empty()) {
        std::string home = HomeDir();
        if (home.empty())
            Fail("Cannot find the folder for the password key: neither XDG_CONFIG_HOME nor HOME "
                 "is set");
        base = home + "/.config";
    }
    return base + "/KAVUClnt";
}

// Creates aDir and any missing parents, each readable by the owner only.
void MakeFolders(const std::string& aDir) {
    struct stat st {};
    if (::stat(aDir.c_str(), &st) == 0) {
        // Anything other than a folder in the way, at this level or at a parent reached by the
        // recursion, is reported as ENOTDIR.
        if (!S_ISDIR(st.st_mode))
            Fail(Format("Cannot create the key folder \"%s\". %s", aDir.c_str(),
                        SysErrorMessage(ENOTDIR).c_str()));
        return;
    }
    // Parents are made first. For "/h/.config/KAVUClnt" it goes up to "/h/.config" and then "/h",
    // where the only slash is at position 0, so the root itself is never passed to mkdir.
    size_t slash = aDir.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        MakeFolders(aDir.substr(0, slash));
    // EEXIST is accepted, so a folder made by another process between the stat and the mkdir does
    // not count as a failure.
    if (::mkdir(aDir.c_str(), 0700) != 0 && errno != EEXIST)
        Fail(Format("Cannot create the key folder \"%s\". %s", aDir.c_str(),
                    SysErrorMessage(errno).c_str()));
}

// The key of the file, or an empty string when the file does not exist.
std::string ReadKey(const std::string& aFile) {
    RemoveSaveLeftovers(aFile); // a killed creation's new file may hold a key
    TFileHandle fd(::open(aFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        // ENOTDIR means a file stands where a folder of the path should be; like a missing file it
        // counts as no key, and the creation path then reports the blocked folder.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::string();
        Fail(Format("Cannot read the key file \"%s\". %s", aFile.c_str(),
                    SysErrorMessage(errno).c_str()));
    }
    // A key that others can reach or replace would let them read the password.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        Fail(Format("Cannot read the key file \"%s\". %s", aFile.c_str(),
                    SysErrorMessage(errno).c_str()));
    // The owner is compared with the effective user, the identity under which the open and any
    // creation run.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        Fail(Format("The key file \"%s\" does not belong to this user account", aFile.c_str()));
    if ((st.st_mode & 077) != 0)
        Fail(Format("The key file \"%s\" can be reached by other users: allow its owner only "
                    "(mode 0600)",
                    aFile.c_str()));
    // One byte more than a key is requested so that a longer file is noticed: a 33-byte file ends
    // with got 33 and a 31-byte file with got 31, and both fail the length check.
    std::string key(KeySize + 1, '\0');
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd.Get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(Format("Cannot read the key file \"%s\". %s", aFile.c_str(),
                        SysErrorMessage(errno).c_str()));
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // An existing empty file ends here too, as damaged rather than missing, so it is never
    // replaced by a new key.
    if (got != KeySize)
        Fail(Format("The key file \"%s\" is damaged", aFile.c_str()));
    key.resize(KeySize);
    return key;
}

// Makes the key file with a new random key unless another program made it first, so that two
// programs starting at once agree on one key and nobody ever reads half a key.
void CreateKey(const std::string& aFile) {
    std::string key(KeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), KeySize) != 1)
        Fail("Cannot make a random key");
    try {
        SaveNewFile(aFile, key, 0600);
    } catch (const EFileSaveError& e) {
        Fail(Format("Cannot create the key file \"%s\". %s", aFile.c_str(),
                    SysErrorMessage(e.ErrorCode()).c_str()));
    }
}

// aCreate is true only when protecting; turning a value back never makes a key, since a new key
// could not open any existing value.
std::string LoadKey(bool aCreate) {
    const std::string file = ProtectKeyFileName();
    std::string key = ReadKey(file);
    // A key file that exists but fails a check has already thrown in ReadKey, so only a missing
    // file reaches the creation path.
    if (!key.empty() || !aCreate)
        return key;
    const std::string folder = KeyFolder();
    MakeFolders(folder);
    // A folder that was there before may be open to others; the key's folder is not.
    struct stat st {};
    // Only group or other bits lead to chmod; errno in the message comes from whichever of stat or
    // chmod failed.
    if (::stat(folder.c_str(), &st) != 0 ||
        ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0))
        Fail(Format("Cannot make the key folder \"%s\" private. %s", folder.c_str(),
                    SysErrorMessage(errno).c_str()));
    CreateKey(file);
    // The key is read back from the file instead of taking the generated bytes, so the same checks
    // apply and the key in use is the one actually stored.
    key = ReadKey(file);
    if (key.empty())
        Fail(Format("Cannot create the key file \"%s\"", file.c_str()));
    return key;
}

struct TCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using TCtx = std::unique_ptr<EVP_CIPHER_CTX, TCtxFree>;

const unsigned char* U(const std::string& S) {
    return reinterpret_cast<const unsigned char*>(S.data());
}

// EVP_EncodeBlock writes 4 characters per 3 bytes, padded, plus a terminating NUL, hence the extra
// byte; its returned count leaves the NUL out. A 34-byte input gives 48 characters.
std::string Base64Encode(const std::string& S) {
    std::string r(4 * ((S.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()), U(S),
                            static_cast<int>(S.size()));
    r.resize(static_cast<size_t>(n));
    return r;
}

// Strict Base64 (no blanks, padded); false on anything else.
bool Base64Decode(const std::string& S, std::string& aOut) {
    if (S.empty() || S.size() % 4 != 0)
        return false;
    // A '=' is accepted only in the last two positions, and no alphabet character may follow one:
    // "QQ==" passes with pad 2, while "A=A=" and "AA=A" fail.
    size_t pad = 0;
    for (size_t i = 0; i < S.size(); ++i) {
        const char c = S[i];
        const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=' && i + 2 >= S.size())
            ++pad;
        else if (!digit || pad > 0)
            return false;
    }
    aOut.assign(3 * S.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(aOut.data()), U(S),
                            static_cast<int>(S.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts padding positions as zero bytes, so pad is taken off: "QQ==" gives n
    // 3 and one byte out.
    aOut.resize(static_cast<size_t>(n) - pad);
    return true;
}

} // namespace

std::string ProtectKeyFileName() {
    return KeyFolder() + "/password.key";
}

bool IsProtectedPassword(const std::string& aStored) noexcept {
    // rfind from position 0 can only match at the start, so this is a case-sensitive starts-with
    // test: "kavuprot1:abc" counts as plain.
    return aStored.rfind(ProtectedPrefix, 0) == 0;
}

std::string ProtectPassword(const std::string& aPlain) {
    // A key file that is present but rejected makes this throw rather than being replaced.
    const std::string key = LoadKey(true);
    std::string nonce(NonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), NonceSize) != 1)
        Fail("Cannot make a random nonce");
    TCtx ctx(EVP_CIPHER_CTX_new());
    std::string out(aPlain.size() + 16, '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The Purpose text goes in as additional authenticated data (null output buffer), without its
    // terminating NUL. It must be given identically when turning the value back.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(Purpose),
                          sizeof Purpose - 1) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o, &len, U(aPlain), static_cast<int>(aPlain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1)
        Fail("Cannot protect the value");
    out.resize(static_cast<size_t>(len + fin));
    std::string tag(TagSize, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag.data()) != 1)
        Fail("Cannot protect the value");
    // Nonce, ciphertext, tag. For "secret" that is 34 bytes, which become 48 Base64 characters
    // ending in two '='; with the prefix the value is 58 characters.
    return ProtectedPrefix + Base64Encode(nonce + out + tag);
}

std::string UnprotectPassword(const std::string& aStored) {
    // Text without the prefix is returned as is, and the key file is not touched.
    if (!IsProtectedPassword(aStored))
        return aStored;
    std::string raw;
    // The form is checked before the key is loaded, so a damaged value is refused even when no key
    // exists.
    if (!Base64Decode(aStored.substr(std::string(ProtectedPrefix).size()), raw) ||
        raw.size() < NonceSize + TagSize)
        Fail("The protected value is damaged");
    const std::string key = LoadKey(false);
    if (key.empty())
        Fail(Format("The protected value cannot be turned back: the key file \"%s\" is missing",
                    ProtectKeyFileName().c_str()));
    const std::string nonce = raw.substr(0, NonceSize);
    std::string tag = raw.substr(raw.size() - TagSize);
    const std::string data = raw.substr(NonceSize, raw.size() - NonceSize - TagSize);
    TCtx ctx(EVP_CIPHER_CTX_new());
    std::string out(data.size() + 16, '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The expected tag is set before EVP_DecryptFinal_ex, which is where GCM checks it. A wrong
    // key, altered bytes or a different Purpose all fail there with one message.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(Purpose),
                          sizeof Purpose - 1) != 1 ||
        EVP_DecryptUpdate(ctx.get(), o, &len, U(data), static_cast<int>(data.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1)
        Fail("The protected value cannot be turned back: it was protected with another key "
             "(another user account) or is damaged");
    out.resize(static_cast<size_t>(len + fin));
    return out;
}
