#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/core/FileSave.h"
#include "platform/core/tests/TempDir.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const std::string& aName, const std::string& aText) {
    std::ofstream(aName, std::ios::binary) << aText;
}

std::string ReadFile(const std::string& aName) {
    std::ifstream f(aName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

unsigned ModeOf(const std::string& aName) {
    struct stat st {};
    EXPECT_EQ(::stat(aName.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// What killed saves of a file left is removed by its next save and by a program reading it at
// its start alike; a user's other files, what is not a regular file of this user's, and the
// new file of a save going on, stay.
TEST(FileSave, ASaveOrAReadAtStartRemovesOnlyTheNewFilesThatKilledSavesLeft) {
    const struct {
        const char* Name;
        std::function<void(const std::string&)> Clear;
        const char* Text; // the file's text after it
    } ways[] = {
        {"the next save",
         [](const std::string& aName) { SaveFile(aName, "new", {.KeepMode = true}); }, "new"},
        {"a read at start", [](const std::string& aName) { RemoveSaveLeftovers(aName); }, "old"},
    };
    enum TKind { File, Link, Folder, Fifo, Foreign, Held };
    const struct {
        const char* Name;
        TKind Kind;
        bool Removed;
    } cases[] = {
        {"k.INI.saving-Ab3xY9", File, true},
        {"k.INI.saving-000000", File, true},
        // Names a save never gives its new file.
        {"k.INI.backup", File, false},
        {"k.INI.XyZ123", File, false},
        {"k.INI.saving-Ab3xY", File, false},
        {"k.INI.saving-Ab3xY9Z", File, false},
        {"k.INI.saving-Ab3-Y9", File, false},
        {"K.ini.saving-Ab3xY9", File, false},
        {"other.INI.saving-Ab3xY9", File, false},
        // Only regular files of this user's: neither a link nor what it points to, nor a folder
        // or a FIFO, nor another user's file.
        {"k.INI.saving-Link00", Link, false},
        {"k.INI.saving-Fold00", Folder, false},
        {"k.INI.saving-Fifo00", Fifo, false},
        {"k.INI.saving-User00", Foreign, false},
        // The new file of a save going on, which holds it locked.
        {"k.INI.saving-Held00", Held, false},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.Name);
        TTempDir dir;
        const std::string name = dir / "k.INI";
        WriteFile(name, "old");
        ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
        WriteFile(dir / "elsewhere", "kept");
        std::unique_ptr<TFileHandle> held;
        std::vector<std::string> skipped;
        const uid_t otherUser = ::geteuid() == 65534 ? 65533 : 65534; // nobody, unless that is us
        for (const auto& c : cases) {
            const std::string path = dir / c.Name;
            if (c.Kind == File || c.Kind == Held || c.Kind == Foreign)
                WriteFile(path, "left");
            else if (c.Kind == Link)
                fs::create_symlink(dir / "elsewhere", path);
            else if (c.Kind == Fifo)
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            else
                fs::create_directory(path);
            if (c.Kind == Foreign &&
                ::chown(path.c_str(), otherUser, static_cast<gid_t>(-1)) != 0) {
                // Giving a file away takes root's right; without it the row is left out.
                ASSERT_EQ(errno, EPERM);
                fs::remove(path);
                skipped.push_back(c.Name);
                std::cout << "skipped " << c.Name << ": no right to give a file to another user\n";
            }
            if (c.Kind == Held) {
                held = std::make_unique<TFileHandle>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_EQ(::flock(held->Get(), LOCK_EX), 0);
            }
        }
        way.Clear(name);
        EXPECT_EQ(ReadFile(name), way.Text);
        EXPECT_EQ(ModeOf(name), 0640u);
        EXPECT_EQ(ReadFile(dir / "elsewhere"), "kept");
        for (const auto& c : cases) {
            if (std::find(skipped.begin(), skipped.end(), c.Name) != skipped.end())
                continue;
            EXPECT_EQ(fs::symlink_status(dir / c.Name).type() == fs::file_type::not_found,
                      c.Removed)
                << c.Name;
        }
    }
}

// A read through a link clears beside the file it points to, where a save through it writes;
// a folder that cannot be opened is no error.
TEST(FileSave, AReadAtStartClearsWhereTheSaveWrites) {
    TTempDir dir;
    fs::create_directory(dir / "real");
    WriteFile(dir / "real/k.INI", "old");
    fs::create_symlink(dir / "real/k.INI", dir / "k.INI");
    WriteFile(dir / "real/k.INI.saving-Ab3xY9", "left");
    WriteFile(dir / "k.INI.saving-Ab3xY9", "left");
    RemoveSaveLeftovers(dir / "k.INI", true);
    EXPECT_FALSE(fs::exists(dir / "real/k.INI.saving-Ab3xY9"));
    EXPECT_TRUE(fs::exists(dir / "k.INI.saving-Ab3xY9"));
    RemoveSaveLeftovers(dir / "k.INI");
    EXPECT_FALSE(fs::exists(dir / "k.INI.saving-Ab3xY9"));
    EXPECT_EQ(ReadFile(dir / "k.INI"), "old");
    RemoveSaveLeftovers(dir / "missing/k.INI", true);
    RemoveSaveLeftovers("");
}

TEST(FileSave, ModesLinksAndAFileThereAlready) {
    TTempDir dir;
    const std::string name = dir / "f";
    SaveFile(name, "one", {.Mode = 0644});
    EXPECT_EQ(ModeOf(name), 0644u);
    ASSERT_EQ(::chmod(name.c_str(), 0600), 0);
    SaveFile(name, "two", {.Mode = 0644}); // the mode given, not the old file's
    EXPECT_EQ(ModeOf(name), 0644u);
    EXPECT_EQ(ReadFile(name), "two");

    // A link is replaced itself unless the save goes through it.
    fs::create_symlink(name, dir / "link");
    SaveFile(dir / "link", "through", {.ThroughLink = true});
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(ReadFile(name), "through");
    SaveFile(dir / "link", "replaced");
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(ReadFile(name), "through");

    // A new file is made once; what is there under its name already stays.
    EXPECT_TRUE(SaveNewFile(dir / "key", "first", 0600));
    EXPECT_EQ(ModeOf(dir / "key"), 0600u);
    EXPECT_FALSE(SaveNewFile(dir / "key", "second", 0600));
    EXPECT_EQ(ReadFile(dir / "key"), "first");
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"f", "key", "link"}));

    try {
        SaveFile(dir / "missing/x", "v");
        ADD_FAILURE() << "no error";
    } catch (const EFileSaveError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOENT);
        EXPECT_FALSE(e.Writing());
    }
}

// A save holds its new file locked until the file is in place, so that clearing what killed
// saves left, as a program does at its start, never takes it from under the save: no save
// beside a clearing over and over fails, whether its new file gets its name once written or
// at once.
TEST(FileSave, ClearingLeftoversBesideSavingMakesNoSaveFail) {
    // Each save flushes to the disk: a slow one ends the run sooner, with fewer saves tried.
    constexpr int MaxSaves = 2000;
    constexpr auto MaxTime = std::chrono::seconds(20);
    const struct {
        const char* Name;
        bool NamedAtOnce;
    } cases[] = {
        {"named once written", false},
        {"named at once", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string name = dir / "k";
        std::jthread clearer([&](const std::stop_token& aStop) {
            while (!aStop.stop_requested())
                RemoveSaveLeftovers(name);
        });
        const auto deadline = std::chrono::steady_clock::now() + MaxTime;
        int saves = 0;
        int failed = 0;
        std::string firstError;
        for (; saves < MaxSaves && std::chrono::steady_clock::now() < deadline; ++saves) {
            try {
                SaveFile(name, std::to_string(saves), {.NamedAtOnce = c.NamedAtOnce});
            } catch (const EFileSaveError& e) {
                if (failed++ == 0)
                    firstError = e.what();
            }
        }
        clearer.request_stop();
        clearer.join();
        EXPECT_EQ(failed, 0) << "of " << saves << " saves; the first: " << firstError;
        EXPECT_EQ(ReadFile(name), std::to_string(saves - 1));
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"k"});
    }
}

// What the folder's change events tell of the names that saves give their new files
// ("<file>.saving-XXXXXX") during aSave: each event's kind in order, and the names.
struct TTempNameEvents {
    std::vector<std::string> Kinds; // "create", "modify"
    std::set<std::string> Names;
};
TTempNameEvents WatchTempNames(const TTempDir& aDir, const std::string& aBase,
                               const std::function<void()>& aSave) {
    TTempNameEvents seen;
    const TFileHandle watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    EXPECT_GE(watch.Get(), 0) << "no inotify";
    EXPECT_GE(::inotify_add_watch(watch.Get(), aDir.Path().c_str(), IN_CREATE | IN_MODIFY), 0);
    aSave();
    // The events are queued by the calls that cause them: all are there once the save returns.
    const std::string prefix = aBase + ".saving-";
    alignas(inotify_event) char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(watch.Get(), buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            const std::string name = e->len > 0 ? e->name : "";
            if (name.rfind(prefix, 0) != 0)
                continue;
            seen.Kinds.push_back((e->mask & IN_CREATE) != 0 ? "create" : "modify");
            seen.Names.insert(name);
        }
    }
    return seen;
}

// A save told to name its new file at once, as where the file system has no O_TMPFILE, writes
// it under its temporary name; any other gives that name only to the complete file.
TEST(FileSave, TheNewFileIsWrittenUnderItsTemporaryNameOnlyWhenNamedAtOnce) {
    const struct {
        const char* Name;
        bool NamedAtOnce;
        std::vector<std::string> Kinds;
    } cases[] = {
        {"named at once", true, {"create", "modify"}},
        {"named once written", false, {"create"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string name = dir / "k";
        if (!c.NamedAtOnce) {
            const TFileHandle probe(
                ::open(dir.Path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (probe.Get() < 0) {
                std::cout << "skipped " << c.Name << ": the temporary folder has no O_TMPFILE\n";
                continue;
            }
        }
        const TTempNameEvents seen =
            WatchTempNames(dir, "k", [&] { SaveFile(name, "v", {.NamedAtOnce = c.NamedAtOnce}); });
        EXPECT_EQ(seen.Kinds, c.Kinds);
        EXPECT_EQ(seen.Names.size(), 1u);
        EXPECT_EQ(ReadFile(name), "v");
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"k"});
    }
}

// The files in aDir that process aPid holds open, by their entries in /proc.
std::vector<std::string> OpenFilesIn(pid_t aPid, const fs::path& aDir) {
    std::vector<std::string> names;
    const std::string prefix = aDir.string() + "/";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(aPid) + "/fd", ec)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(fd.path(), linkError).string();
        if (!linkError && target.rfind(prefix, 0) == 0)
            names.push_back(fd.path().string());
    }
    return names;
}

// Whether the file that an entry of /proc names is locked by another holder.
bool Locked(const std::string& aFd) {
    const TFileHandle file(::open(aFd.c_str(), O_RDONLY | O_CLOEXEC));
    return file.Get() >= 0 && ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// A process saving over and over is stopped at random moments until one finds it writing
// its new file; that file has no name then, so killing the process leaves nothing behind but
// the saved file (or, when it is made anew each time, not even that). The save holds the file
// locked, so that a reader clearing what killed saves left keeps it.
TEST(FileSave, ASaveKilledWhileWritingLeavesNoNamedFile) {
    const std::string big(256 << 10, 'v');
    const struct {
        const char* Name;
        std::function<void(const std::string&)> Save;
    } cases[] = {
        {"over the old file", [&](const std::string& aName) { SaveFile(aName, big); }},
        {"made anew",
         [&](const std::string& aName) {
             SaveNewFile(aName, big, 0600);
             ::unlink(aName.c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string name = dir / "k";
        SaveFile(name, big);
        const auto onlyTheFile = [&] {
            const std::vector<std::string> entries = dir.Entries();
            return std::all_of(entries.begin(), entries.end(),
                               [](const std::string& e) { return e == "k"; });
        };
        // No other thread runs while it forks: the child may allocate as it saves.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                for (;;)
                    c.Save(name);
            } catch (...) {
            }
            std::_Exit(2);
        }
        bool caught = false;
        std::vector<std::string> open;
        std::error_code ec;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!caught && std::chrono::steady_clock::now() < deadline) {
            // Once it is seen writing, it is stopped and looked at still.
            if (OpenFilesIn(child, dir.Path()).empty()) {
                std::this_thread::yield();
                continue;
            }
            ASSERT_EQ(::kill(child, SIGSTOP), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
            ASSERT_TRUE(WIFSTOPPED(status)) << "the saving process ended with " << status;
            open = OpenFilesIn(child, dir.Path());
            caught =
                !open.empty() && onlyTheFile() && std::all_of(open.begin(), open.end(), Locked);
            if (!caught) {
                ASSERT_EQ(::kill(child, SIGCONT), 0);
            }
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_TRUE(caught) << "never found the save writing a file without a name, locked; open: "
                            << (open.empty() ? std::string("nothing")
                                             : fs::read_symlink(open.front(), ec).string());
        EXPECT_TRUE(onlyTheFile()) << dir.Entries().size() << " entries";
        if (fs::exists(name)) {
            EXPECT_EQ(ReadFile(name), big);
        }
    }
}

} // namespace
