// Tests of the file-system layer and of the built tool on directories that someone else
// prepared: planted links, FIFOs, sockets and devices, read-only files, size and memory limits,
// a console that can't be written, and kills at random moments.
#include "file_system.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "fixtures.h"
#include "png_input.h"
#include "run_fixture.h"

using namespace grendlock;

namespace {

using fixtures::endsWith;
using fixtures::exists;
using fixtures::kFailureTail;
using fixtures::kProductDirs;
using fixtures::kStatsFailure;
using fixtures::listDir;
using fixtures::Names;
using fixtures::readFile;
using fixtures::Result;
using fixtures::TempDir;
using fixtures::timeout;
using fixtures::writeFile;
using fixtures::writeFlat16;
using fixtures::writeNoisyPair;
using Files = std::map<std::string, std::string>;

const char kVictim[] = "not yours to write\n";

// Every entry below `root` but the top level's *.png inputs, by relative path: a file's bytes,
// or a mark for anything else (a link, a FIFO).
Files outputs(const std::string& root, const std::string& rel = "") {
  Files files;
  for (const auto& name : listDir(root + "/" + rel)) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    if (rel.empty() && endsWith(name, ".png")) continue;
    struct stat st;
    if (::lstat((root + "/" + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const Files below = outputs(root, child);
      files.insert(below.begin(), below.end());
    } else {
      files[child] = S_ISREG(st.st_mode) ? readFile(root + "/" + child) : "<not a file>";
    }
  }
  return files;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool isRegular(const std::string& path) { return S_ISREG(modeOf(path)); }

// The runs here meet planted FIFOs, devices and kills: each is killed after 20 s unless the test
// says otherwise, rather than hang the suite.
struct Scratch : fixtures::Scratch {
  Result run(const std::function<void()>& inChild = timeout()) const {
    return fixtures::Scratch::run(inChild);
  }
};

// ---------------------------------------------------------------- module

// Whatever is in place at the name, replaceFile either puts the whole new file there, as a
// file of its own, or refuses and leaves it; nothing else in the directory changes.
TEST(ReplaceFile, WhateverIsInPlace) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> plant;  // puts it at d/x; the victim is v
    bool replaced;
    mode_t mode;  // of the new file; 0: as created, 0666 less the umask
  };
  const bool root = ::geteuid() == 0;
  const std::vector<Case> cases = {
      {"nothing", [](const TempDir&) {}, true, 0},
      {"a file", [](const TempDir& t) { writeFile(t / "d/x", "old"); }, true, 0},
      {"a file of mode 640",
       [](const TempDir& t) {
         writeFile(t / "d/x", "old");
         ::chmod((t / "d/x").c_str(), 0640);
       },
       true, 0640},
      {"a read-only file",
       [](const TempDir& t) {
         writeFile(t / "d/x", "old");
         ::chmod((t / "d/x").c_str(), 0444);
       },
       root, 0444},
      {"a link to a file",
       [](const TempDir& t) { ::symlink((t / "v").c_str(), (t / "d/x").c_str()); }, true, 0},
      {"a dangling link",
       [](const TempDir& t) { ::symlink((t / "nowhere").c_str(), (t / "d/x").c_str()); }, true, 0},
      {"a hard link", [](const TempDir& t) { ::link((t / "v").c_str(), (t / "d/x").c_str()); },
       true, 0},
      {"a FIFO", [](const TempDir& t) { ::mkfifo((t / "d/x").c_str(), 0666); }, true, 0},
      {"a directory", [](const TempDir& t) { fixtures::makeDir(t / "d/x"); }, false, 0},
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fixtures::makeDir(t / "d");
    writeFile(t / "v", kVictim);
    c.plant(t);
    const Files before = outputs(t / "d");
    const Directory dir(t / "d");
    ASSERT_TRUE(dir.open());
    EXPECT_EQ(replaceFile(dir, "x", "new bytes", true), c.replaced);
    EXPECT_EQ(readFile(t / "v"), kVictim);
    EXPECT_FALSE(exists(t / "nowhere"));
    if (c.replaced) {
      EXPECT_TRUE(isRegular(t / "d/x"));
      EXPECT_EQ(readFile(t / "d/x"), "new bytes");
      EXPECT_EQ(modeOf(t / "d/x") & 07777, c.mode != 0 ? c.mode : 0666 & ~mask);
      EXPECT_EQ(listDir(t / "d"), Names{"x"});
    } else {
      EXPECT_EQ(outputs(t / "d"), before);
    }
  }
}

TEST(ReplaceFile, FailuresLeaveTheOldFileAndNoDebris) {
  TempDir t;
  fixtures::makeDir(t / "d");
  writeFile(t / "d/x", "old");
  // Beyond a size limit, in a child, in a directory and by path (through the fixtures).
  for (const bool byPath : {false, true}) {
    SCOPED_TRACE(byPath);
    const pid_t child = ::fork();
    if (child == 0) {
      fixtures::fileSizeLimit(8)();
      ::signal(SIGXFSZ, SIG_IGN);  // this child is the writing program
      const std::string bytes(64, 'z');
      const bool ok = byPath ? fixtures::replaceFile(t / "d/x", bytes, false)
                             : replaceFile(Directory(t / "d"), "x", bytes, true);
      ::_exit(!ok && errno == EFBIG ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(listDir(t / "d"), Names{"x"});
    EXPECT_EQ(readFile(t / "d/x"), "old");
  }
  // A directory that isn't there.
  const Directory missing(t / "missing");
  EXPECT_FALSE(missing.open());
  EXPECT_EQ(missing.error(), ENOENT);
  errno = 0;
  EXPECT_FALSE(replaceFile(missing, "x", "new", false));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fixtures::replaceFile(t / "missing/x", "new", false));
  EXPECT_FALSE(exists(t / "missing"));
}

// The name replaceFile gives a temporary, for any pid.
std::string heldName(pid_t pid, int attempt) {
  return ".grendlock-" + std::to_string(pid) + "-" + std::to_string(attempt) + ".held.tmp";
}

// The name that writers gave before they held their temporaries.
std::string oldName(pid_t pid, int attempt) {
  return ".grendlock-" + std::to_string(pid) + "-" + std::to_string(attempt) + ".tmp";
}

// The named temporary of a file system without O_TMPFILE: created exclusively (never through a
// link, never into a file in its way), the next name tried on a clash, a failing close reported;
// whatever the outcome, nothing of the attempt stays.
TEST(ReplaceFile, NamedTemporaryFallback) {
  const pid_t self = ::getpid();
  NewFileOptions named;
  named.unnamed = false;
  NewFileOptions failingClose = named;
  failingClose.close = [](int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
  };
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> plant;  // in d/, beside d/x ("old"); the victim is v
    const NewFileOptions& options;
    int error;  // 0: replaced
  };
  const std::vector<Case> cases = {
      {"nothing in the way", [](const TempDir&) {}, named, 0},
      {"a file at the first name",
       [&](const TempDir& t) { writeFile(t / "d" + "/" + heldName(self, 0), kVictim); }, named, 0},
      {"links at the first names",
       [&](const TempDir& t) {
         ::symlink((t / "v").c_str(), (t / "d/" + heldName(self, 0)).c_str());
         ::symlink((t / "nowhere").c_str(), (t / "d/" + heldName(self, 1)).c_str());
       },
       named, 0},
      {"every name taken",
       [&](const TempDir& t) {
         for (int k = 0; k < kTemporaryAttempts; ++k)
           writeFile(t / "d/" + heldName(self, k), kVictim);
       },
       named, EEXIST},
      {"a close that fails", [](const TempDir&) {}, failingClose, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fixtures::makeDir(t / "d");
    writeFile(t / "v", kVictim);
    writeFile(t / "d/x", "old");
    c.plant(t);
    Files expected = outputs(t / "d");
    const Directory dir(t / "d");
    errno = 0;
    EXPECT_EQ(replaceFile(dir, "x", "new bytes", false, c.options), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    } else {
      expected["x"] = "new bytes";
    }
    EXPECT_EQ(outputs(t / "d"), expected);
    EXPECT_EQ(readFile(t / "v"), kVictim);
    EXPECT_FALSE(exists(t / "nowhere"));
  }
}

// A pid that ran a process here and runs none now.
pid_t deadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A process that holds the temporary at `path` (as createTemporary does) until `release` is
// closed, as a writer in another PID namespace would: its pid is not the one in the name.
pid_t holdElsewhere(const std::string& path, int& release) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW);
    const char held = fd >= 0 && holdTemporary(fd) ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    char byte;
    while (::read(go[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char held = 'n';
  if (::read(ready[0], &held, 1) != 1 || held != 'y') ADD_FAILURE() << "no lock on " << path;
  ::close(ready[0]);
  release = go[1];
  return child;
}

// A held temporary goes when no one holds its lock, whatever pid its name records; one held
// stays, by another process (whose pid is not in the name, as across PID namespaces) or by this
// one. An old-form one goes only when its pid runs nothing here and it has lain an hour. Only
// regular files of this user go, never through a link, and nothing whose name merely looks alike.
TEST(StaleTemporaries, OnlyThoseNoOneHoldsGo) {
  TempDir t;
  fixtures::makeDir(t / "d");
  writeFile(t / "v", kVictim);
  const pid_t dead = deadPid();
  const std::string d = std::to_string(dead);
  const auto age = [&](const std::string& name, time_t seconds) {
    const struct timespec times[2] = {{::time(nullptr) - seconds, 0},
                                      {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / "d/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const Names gone = {heldName(dead, 0), heldName(dead, kTemporaryAttempts - 1),
                      heldName(1, 0),  // a live pid holds nothing by its name alone
                      heldName(::getpid(), 5), oldName(dead, 0)};
  for (const auto& name : gone) writeFile(t / "d/" + name, "debris");
  age(oldName(dead, 0), 2 * 3600);
  Names kept = {oldName(dead, 1),  // too recent: its writer may run in another PID namespace
                oldName(1, 0),     // pid 1 always runs
                oldName(::getpid(), 0),
                heldName(dead, kTemporaryAttempts),
                ".grendlock-0" + d + "-0.held.tmp",
                ".grendlock-" + d + "-00.held.tmp",
                ".grendlock-" + d + "-0.held.tmp.x",
                ".grendlock-" + d + "-0.HELD.tmp",
                ".grendlock-" + d + "-0.held",
                ".grendlock-" + d + ".held.tmp",
                ".grendlock--0.held.tmp",
                ".grendlock-0-0.held.tmp",
                "grendlock-" + d + "-0.held.tmp",
                ".grendlock-99999999999-0.held.tmp"};
  for (const auto& name : kept) writeFile(t / "d/" + name, "not debris");
  age(oldName(1, 0), 2 * 3600);
  age(oldName(::getpid(), 0), 2 * 3600);
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> others = {
      {heldName(dead, 1), [&](const std::string& at) { ::symlink((t / "v").c_str(), at.c_str()); }},
      {heldName(dead, 2), [](const std::string& at) { fixtures::makeDir(at); }},
      {heldName(dead, 3), [](const std::string& at) { ::mkfifo(at.c_str(), 0666); }},
      {oldName(dead, 2), [&](const std::string& at) { ::symlink((t / "v").c_str(), at.c_str()); }},
  };
  for (const auto& [name, plant] : others) {
    plant(t / "d/" + name);
    kept.push_back(name);
  }
  // Held elsewhere under a dead pid's name, and held here, each through its own descriptor.
  writeFile(t / "d/" + heldName(dead, 6), "live");
  int release = -1;
  const pid_t holder = holdElsewhere(t / "d/" + heldName(dead, 6), release);
  ASSERT_GT(holder, 0);
  kept.push_back(heldName(dead, 6));
  const Directory dir(t / "d");
  std::string own;
  const FileDescriptor ownFd(createTemporary(dir, own));
  ASSERT_GE(ownFd.get(), 0);
  EXPECT_EQ(own, temporaryName(0));
  EXPECT_EQ(own, heldName(::getpid(), 0));
  kept.push_back(own);
  if (::geteuid() == 0) {  // another user's files
    for (const std::string& name : {heldName(dead, 4), oldName(dead, 4)}) {
      writeFile(t / "d/" + name, "not yours");
      ASSERT_EQ(::chown((t / "d/" + name).c_str(), 65534, 65534), 0);
      kept.push_back(name);
    }
    age(oldName(dead, 4), 2 * 3600);
  }
  EXPECT_EQ(removeStaleTemporaries(dir), static_cast<int>(gone.size()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(listDir(t / "d"), kept);
  EXPECT_EQ(readFile(t / "v"), kVictim);
  EXPECT_EQ(readFile(t / "d/" + heldName(dead, 6)), "live");
  // Once its holder is gone, the same file is debris; so is this process's once it lets go.
  ::close(release);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(removeStaleTemporaries(dir), 1);
  EXPECT_FALSE(exists(t / "d/" + heldName(dead, 6)));
  EXPECT_EQ(removeStaleTemporaries(Directory(t / "missing")), -1);
}

// A cleaner in another PID namespace, where this process's pid runs nothing, leaves this
// process's live temporary alone, and removes it once it is let go.
TEST(StaleTemporaries, ACleanerInAnotherPidNamespaceLeavesALiveOneAlone) {
  TempDir t;
  fixtures::makeDir(t / "d");
  const Directory dir(t / "d");
  std::string name;
  int fd = createTemporary(dir, name);
  ASSERT_GE(fd, 0);
  // The number the cleaner removed, as its exit status; 99 where no namespace can be made.
  const pid_t writer = ::getpid();
  const auto cleanElsewhere = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::unshare(CLONE_NEWPID) != 0) ::_exit(99);
      const pid_t inside = ::fork();  // the namespace's first process
      if (inside == 0) {
        // The writer's pid runs nothing here, as its name says it would elsewhere.
        if (::kill(writer, 0) == 0 || errno != ESRCH) ::_exit(98);
        ::_exit(removeStaleTemporaries(dir));
      }
      int status = 0;
      ::waitpid(inside, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 97);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const int held = cleanElsewhere();
  if (held == 99) {
    ::close(fd);
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(exists(t / "d/" + name));
  ::close(fd);
  EXPECT_EQ(cleanElsewhere(), 1);
  EXPECT_EQ(listDir(t / "d"), Names{});
}

// A run takes away the debris of dead runs in each directory it writes to, before it writes.
TEST(StaleTemporaries, ARunClearsItsOutputDirectories) {
  Scratch r;
  r.pair("a.png", 4.0, 5.0);
  ASSERT_EQ(r.run().status, 0);
  const Files complete = outputs(r.pred());
  const std::string debris = heldName(deadPid(), 7);
  writeFile(r.pred(debris), "debris");
  for (const auto& dir : kProductDirs) writeFile(r.pred(dir + "/" + debris), "debris");
  ASSERT_EQ(r.run().status, 0);
  EXPECT_EQ(outputs(r.pred()), complete);
}

TEST(Directory, SubdirectoriesAreNeverLinks) {
  TempDir t;
  fixtures::makeDir(t / "d");
  fixtures::makeDir(t / "elsewhere");
  ::symlink((t / "elsewhere").c_str(), (t / "d/link").c_str());
  writeFile(t / "d/file", "");
  const Directory dir(t / "d");
  ASSERT_TRUE(dir.open());
  EXPECT_TRUE(dir.makeSubdirectory("sub"));
  EXPECT_FALSE(dir.makeSubdirectory("sub"));  // exists
  EXPECT_FALSE(dir.makeSubdirectory("link"));
  EXPECT_TRUE(dir.subdirectory("sub").open());
  for (const char* name : {"link", "file", "missing"}) {
    SCOPED_TRACE(name);
    const Directory sub = dir.subdirectory(name);
    EXPECT_FALSE(sub.open());
    EXPECT_EQ(sub.error(), std::strcmp(name, "missing") == 0 ? ENOENT : ENOTDIR);
    EXPECT_FALSE(replaceFile(sub, "x", "new", false));
  }
  EXPECT_EQ(listDir(t / "elsewhere"), Names{});
  // The directory the user names may itself be a link.
  const Directory linked(t / "d/link");
  EXPECT_TRUE(linked.open());
  EXPECT_TRUE(replaceFile(linked, "x", "new", false));
  EXPECT_EQ(readFile(t / "elsewhere/x"), "new");
}

// ---------------------------------------------------------------- planted outputs

// A link, a hard link or a FIFO at every output's name: each is replaced by the whole product,
// nothing outside the output tree is written, and nothing blocks.
TEST(PlantedOutputs, AreReplacedNeverFollowed) {
  Scratch reference;
  reference.pair("a.png", 4.0, 5.0);
  ASSERT_EQ(reference.run().status, 0);
  const Files expected = outputs(reference.pred());
  ASSERT_EQ(expected.size(), 6u);

  using Plant = std::function<void(const std::string& at, const std::string& victim)>;
  const std::vector<std::pair<std::string, Plant>> plants = {
      {"link", [](const std::string& at,
                  const std::string& victim) { ::symlink(victim.c_str(), at.c_str()); }},
      {"dangling link",
       [](const std::string& at, const std::string& victim) {
         ::symlink((victim + ".none").c_str(), at.c_str());
       }},
      {"hard link", [](const std::string& at,
                       const std::string& victim) { ::link(victim.c_str(), at.c_str()); }},
      {"FIFO", [](const std::string& at, const std::string&) { ::mkfifo(at.c_str(), 0666); }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    Scratch r;
    r.pair("a.png", 4.0, 5.0);
    const std::string victim = r.root / "victim";
    writeFile(victim, kVictim);
    for (const auto& dir : kProductDirs) fixtures::makeDir(r.pred(dir));
    for (const auto& [path, bytes] : expected) plant(r.pred(path), victim);
    const Result res = r.run();
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(outputs(r.pred()), expected);
    EXPECT_EQ(readFile(victim), kVictim);
    EXPECT_FALSE(exists(victim + ".none"));
  }
}

// An output directory that is a link, to a directory or to nowhere, fails as a file in its
// place does, and nothing is written where it points.
TEST(PlantedOutputs, LinkedOutputDirectoryIsRefused) {
  for (const bool dangling : {false, true}) {
    for (const auto& [dir, message] : fixtures::kBlockedOutputLines) {
      SCOPED_TRACE(dir + (dangling ? " to nowhere" : " to a directory"));
      Scratch r;
      r.pair("a.png", 4.0, 5.0);
      const std::string elsewhere = r.root / "elsewhere";
      if (!dangling) fixtures::makeDir(elsewhere);
      ASSERT_EQ(::symlink(elsewhere.c_str(), r.pred(dir).c_str()), 0);
      const Result res = r.run();
      if (message.empty()) {
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(exists(r.pred("stats_depth.txt")));
      } else {
        EXPECT_EQ(res.status, 2);
        EXPECT_TRUE(endsWith(res.out, message + "\n" + kFailureTail)) << res.out;
        EXPECT_FALSE(exists(r.pred("stats_depth.txt")));
      }
      EXPECT_EQ(listDir(elsewhere), Names{});
      EXPECT_FALSE(dangling && exists(elsewhere));
    }
  }
}

// ---------------------------------------------------------------- inputs that aren't files

TEST(SpecialInputs, RefusedAtOnceOnEitherSide) {
  using Plant = std::function<void(const std::string&, std::vector<FileDescriptor>&)>;
  const std::vector<std::pair<std::string, Plant>> plants = {
      {"FIFO", [](const std::string& at,
                  std::vector<FileDescriptor>&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"FIFO with a writer",
       [](const std::string& at, std::vector<FileDescriptor>& held) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
         held.emplace_back(::open(at.c_str(), O_RDWR));  // doesn't block, unlike O_WRONLY
         ASSERT_GE(held.back().get(), 0);
         ASSERT_EQ(::write(held.back().get(), "\x89PNG", 4), 4);
       }},
      {"socket",
       [](const std::string& at, std::vector<FileDescriptor>& held) {
         held.emplace_back(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, at.c_str());
         ASSERT_EQ(::bind(held.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                   0);
       }},
      {"link to /dev/null",
       [](const std::string& at, std::vector<FileDescriptor>&) {
         ::symlink("/dev/null", at.c_str());
       }},
      {"link to /dev/zero",
       [](const std::string& at, std::vector<FileDescriptor>&) {
         ::symlink("/dev/zero", at.c_str());
       }},
  };
  for (const auto& [what, plant] : plants) {
    for (const bool groundTruth : {true, false}) {
      SCOPED_TRACE(what + (groundTruth ? " as ground truth" : " as prediction"));
      Scratch r;
      r.pair("a.png", 4.0, 5.0);
      const std::string at = groundTruth ? r.gt("a.png") : r.pred("a.png");
      ::unlink(at.c_str());
      std::vector<FileDescriptor> held;
      plant(at, held);
      const auto start = std::chrono::steady_clock::now();
      const Result res = r.run(timeout(10));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_EQ(res.status, 2);
      EXPECT_TRUE(endsWith(
          res.out, "Processing: a\nERROR: Couldn't read: a.png\n" + std::string(kFailureTail)))
          << res.out;
      for (const auto& dir : kProductDirs) EXPECT_EQ(listDir(r.pred(dir)), Names{}) << dir;
    }
  }
}

// ---------------------------------------------------------------- limits

// A PNG with a private ancillary chunk of `padding` bytes after its header: the loader skips
// it, the ground-truth copy carries it.
std::string padded(const std::string& png, size_t padding) {
  return png.substr(0, 33) + fixtures::pngChunk("prVt", std::string(padding, 'p')) + png.substr(33);
}

// The copy is the only product beyond the size limit: it fails unreported, the previous copy
// stays whole and nothing cut is left.
TEST(Limits, GroundTruthCopyBeyondTheFileSizeLimit) {
  Scratch r;
  r.pair("a.png", 4.0, 5.0);
  ASSERT_EQ(r.run().status, 0);
  const std::string earlier = readFile(r.product("image_0", "a"));
  writeFile(r.gt("a.png"), padded(readFile(r.gt("a.png")), 4000));
  const Result res = r.run(timeout(20, fixtures::fileSizeLimit(2000)));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(readFile(r.product("image_0", "a")), earlier);
  EXPECT_EQ(listDir(r.pred("image_0")), Names{"a.png"});
  // Without the limit the copy carries the chunk: the bytes that were read.
  ASSERT_EQ(r.run().status, 0);
  EXPECT_EQ(readFile(r.product("image_0", "a")), readFile(r.gt("a.png")));
}

// A valid, honest 1-bit ground truth of 12000 x 12000 (a few hundred kB) takes its real memory,
// 576 MB of depths; below that the pair ends in order, as an unreadable file.
TEST(Limits, LargeImageBeyondTheMemoryLimit) {
#ifdef GRENDLOCK_SANITIZED
  GTEST_SKIP() << "an address-space limit and AddressSanitizer's shadow memory exclude each other";
#endif
  const uint32_t side = 12000;
  const size_t rowBytes = side / 8 + 1;  // filter byte and 1500 bytes of pixels
  std::string raw(rowBytes * side, '\0');
  std::mt19937 rng(3);
  for (uint32_t v = 0; v < side; ++v)  // some noise in each row keeps the file honest
    for (size_t k = 1; k < 17; ++k) raw[v * rowBytes + k] = static_cast<char>(rng());
  uLongf packedSize = compressBound(raw.size());
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 1),
            Z_OK);
  packed.resize(packedSize);
  std::string header(13, '\0');
  for (int k = 0; k < 4; ++k) header[k] = header[4 + k] = static_cast<char>(side >> (24 - 8 * k));
  header[8] = 1;  // bit depth 1, gray, no interlace
  Scratch r;
  writeFile(r.gt("a.png"), "\x89PNG\r\n\x1a\n" + fixtures::pngChunk("IHDR", header) +
                               fixtures::pngChunk("IDAT", packed) + fixtures::pngChunk("IEND", ""));
  writeFlat16(r.pred("a.png"), 1, 1, 256);
  ASSERT_LT(readFile(r.gt("a.png")).size(), 1000000u);
  // Not refused as a lie: its header is believable for its size.
  EXPECT_TRUE(fixtures::probe(r.gt("a.png"), PngColour::Gray, 1, static_cast<int32_t>(side),
                              static_cast<int32_t>(side)));
  const Result res = r.run(timeout(60, [] {
    struct rlimit limit = {256 << 20, 256 << 20};
    ::setrlimit(RLIMIT_AS, &limit);
  }));
  EXPECT_EQ(res.status, 2);
  EXPECT_TRUE(
      endsWith(res.out, "Processing: a\nERROR: Couldn't read: a.png\n" + std::string(kFailureTail)))
      << res.out;
  EXPECT_EQ(res.err, "");
}

// ---------------------------------------------------------------- permissions

// Child hook: the tool runs as an ordinary user, for a test run by root (for anyone else it
// runs as that user anyway).
constexpr uid_t kNobody = 65534;
void becomeNobody() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
    ::_exit(125);
}

void chownTree(const std::string& root) {
  if (::geteuid() != 0) return;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        return ::lchown(p, kNobody, kNobody);
      },
      16, FTW_PHYS);
}

// An output the user can't write fails as opening it for writing would, and stays as it was;
// one the user can write keeps its mode when replaced.
TEST(Permissions, ReplacedOutputsKeepTheirMode) {
  struct Case {
    std::string path;  // below pred/
    mode_t mode;
    std::string message;  // the failure, or "" for a replaced file of that mode
  };
  const std::string couldNotRead = "ERROR: Couldn't read: a.png\n";
  const std::string statsFailure = std::string(kStatsFailure) + "\n";
  const std::vector<Case> cases = {
      {"stats_depth.txt", 0640, ""},
      {"stats_depth.txt", 0604, ""},
      {"stats_depth.txt", 0444, statsFailure},
      {"errors_out/a.txt", 0600, ""},
      {"errors_out/a.txt", 0444, statsFailure},
      {"errors_img/a.png", 0444, couldNotRead},
      {"depth_ipol/a.png", 0660, ""},
      {"image_0/a.png", 0444, ""},  // skipped unreported
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
    Scratch r;
    r.pair("a.png", 4.0, 5.0);
    ASSERT_EQ(r.run().status, 0);
    const Files complete = outputs(r.pred());
    writeFile(r.pred(c.path), "earlier");
    ASSERT_EQ(::chmod(r.pred(c.path).c_str(), c.mode), 0);
    chownTree(r.root.path());
    const Result res = r.run(timeout(20, becomeNobody));
    ASSERT_NE(res.status, 125) << "could not run as an ordinary user";
    const bool readOnly = (c.mode & 0200) == 0;
    if (c.message.empty()) {
      EXPECT_EQ(res.status, 0) << res.out;
      EXPECT_EQ(readFile(r.pred(c.path)), readOnly ? "earlier" : complete.at(c.path));
    } else {
      EXPECT_EQ(res.status, 2);
      EXPECT_TRUE(endsWith(res.out, c.message + kFailureTail)) << res.out;
      EXPECT_EQ(readFile(r.pred(c.path)), "earlier");
    }
    EXPECT_EQ(modeOf(r.pred(c.path)) & 07777, c.mode);
    Files now = outputs(r.pred());
    EXPECT_EQ(now.size(), complete.size());  // nothing temporary left
  }
}

// Root may write any file: a read-only one is replaced as fopen would write into it, and keeps
// its mode and owner.
TEST(Permissions, RootReplacesReadOnlyFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Scratch r;
  r.pair("a.png", 4.0, 5.0);
  writeFile(r.pred("stats_depth.txt"), "earlier");
  ASSERT_EQ(::chmod(r.pred("stats_depth.txt").c_str(), 0444), 0);
  ASSERT_EQ(::chown(r.pred("stats_depth.txt").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(r.run().status, 0);
  struct stat st;
  ASSERT_EQ(::stat(r.pred("stats_depth.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_NE(readFile(r.pred("stats_depth.txt")), "earlier");
}

// A sticky directory lets an ordinary user create files but not rename over another user's: the
// new file is made and named, the rename fails. The run then fails as a failed write does, and
// the temporary name goes again.
TEST(Permissions, RenameRefusedInAStickyDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  Scratch r;
  r.pair("a.png", 4.0, 5.0);
  chownTree(r.root.path());
  writeFile(r.pred("stats_depth.txt"), "earlier");
  ASSERT_EQ(::chmod(r.pred("stats_depth.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chown(r.pred().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(r.pred().c_str(), 01777), 0);
  const Result res = r.run(timeout(20, becomeNobody));
  ASSERT_NE(res.status, 125) << "could not run as an ordinary user";
  EXPECT_EQ(res.status, 2);
  EXPECT_TRUE(endsWith(res.out, std::string(kStatsFailure) + "\n" + kFailureTail)) << res.out;
  EXPECT_EQ(readFile(r.pred("stats_depth.txt")), "earlier");
  for (const auto& [path, bytes] : outputs(r.pred()))
    EXPECT_EQ(path.find(".grendlock-"), std::string::npos) << path;
}

// ---------------------------------------------------------------- the console

// A character device that refuses every write with ENOSPC: /dev/full, or one made here.
std::string fullDevice(const TempDir& t) {
  struct stat st;
  if (::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) return "/dev/full";
  if (::mknod((t / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) return t / "full";
  return "";
}

// Standard output full, closed, not writable, or a pipe without reader (SIGPIPE ignored): one
// line on standard error, status 2, and the statistics still written.
TEST(Console, OutputThatFailsFailsTheRun) {
  Scratch reference;
  reference.pair("a.png", 4.0, 5.0);
  ASSERT_EQ(reference.run().status, 0);
  const std::string stats = readFile(reference.pred("stats_depth.txt"));

  TempDir devices;
  const std::string full = fullDevice(devices);
  struct Case {
    std::string what;
    std::function<void()> redirect;  // of standard output, in the child
    int error;
  };
  const std::vector<Case> cases = {
      {"full", [full] { ::dup2(::open(full.c_str(), O_WRONLY), 1); }, ENOSPC},
      {"closed", [] { ::close(1); }, EBADF},
      {"read only", [] { ::dup2(::open("/dev/null", O_RDONLY), 1); }, EBADF},
      {"pipe without reader",
       [] {
         int ends[2];
         if (::pipe(ends) != 0) ::_exit(126);
         ::close(ends[0]);
         ::dup2(ends[1], 1);
         ::signal(SIGPIPE, SIG_IGN);
       },
       EPIPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error == ENOSPC && full.empty()) {
      std::cout << "skipped: no full device here and none can be made\n";
      continue;
    }
    for (const bool evaluated : {true, false}) {
      SCOPED_TRACE(evaluated);
      Scratch r;
      r.pair("a.png", 4.0, 5.0);
      if (!evaluated) writeFile(r.pred("a.png"), "not a picture");
      const Result res = r.run(timeout(20, c.redirect));
      EXPECT_EQ(res.status, 2);
      EXPECT_EQ(res.err, std::string("ERROR: Couldn't write to standard output: ") +
                             std::strerror(c.error) + "\n");
      EXPECT_EQ(res.out, "");
      if (evaluated)
        EXPECT_EQ(readFile(r.pred("stats_depth.txt")), stats);
      else
        EXPECT_FALSE(exists(r.pred("stats_depth.txt")));
    }
  }
}

// A reader that goes away (`| head`) ends the run by SIGPIPE's usual action.
TEST(Console, ClosedPipeEndsTheRunBySigpipe) {
  Scratch r;
  r.pair("a.png", 4.0, 5.0);
  const Result res = r.run(timeout(20, [] {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(126);
    ::close(ends[0]);
    ::dup2(ends[1], 1);
    ::signal(SIGPIPE, SIG_DFL);
  }));
  EXPECT_EQ(res.status, 128 + SIGPIPE);
  EXPECT_EQ(res.err, "");
}

// ---------------------------------------------------------------- kills

pid_t spawnTool(const std::string& cwd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const struct rlimit noCore = {0, 0};  // SIGQUIT and others would dump one
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::alarm(20);
    ::execl(GRENDLOCK_BINARY, "grendlock", "gt", "pred", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool isTemporary(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.rfind(".grendlock-", 0) == 0 && endsWith(name, ".tmp");
}

// Signals that end a process by default, all held during a write but SIGKILL.
const std::vector<int> kEndingSignals = {
    SIGTERM, SIGINT,    SIGKILL,   SIGHUP,  SIGQUIT,      SIGUSR1,  SIGKILL,       SIGUSR2,
    SIGALRM, SIGPIPE,   SIGVTALRM, SIGPROF, SIGKILL,      SIGXCPU,  SIGIO,         SIGPWR,
    SIGABRT, SIGSTKFLT, SIGKILL,   SIGXFSZ, SIGRTMIN + 2, SIGRTMAX, SIGRTMIN + 10, SIGKILL};

// Runs on two versions of the inputs in turn, each killed at a random moment by a signal that
// ends a process: after every kill each output is as the run before left it or as this run makes
// it, in full. Held signals leave no temporary file; SIGKILL only one that was already complete,
// when it strikes between naming a replacement and renaming it into place, and the next run
// takes that away.
TEST(Kills, EveryOutputOldOrWhole) {
  Scratch r;
  constexpr int pairs = 22;  // products for the first 20, statistics for all
  const auto writeVersion = [&r](unsigned version) {
    // Each input replaced by rename, so that a run never reads one half written.
    for (int i = 0; i < pairs; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "p%02d.png", i);
      writeNoisyPair(r.root / "next_gt.png", r.root / "next_pred.png", 40, 30,
                     version * 100 + static_cast<unsigned>(i));
      ASSERT_EQ(::rename((r.root / "next_gt.png").c_str(), r.gt(name).c_str()), 0);
      ASSERT_EQ(::rename((r.root / "next_pred.png").c_str(), r.pred(name).c_str()), 0);
    }
  };
  const auto runToTheEnd = [&r] {
    int status = -1;
    ::waitpid(spawnTool(r.root.path()), &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // The complete outputs of each version, and how long a run takes as the rounds run it: the
  // median, as other work on the machine stretches some runs, and one stretched run would make
  // most moments fall after the end of the others.
  Files complete[2];
  std::vector<std::chrono::steady_clock::duration> lengths;
  for (unsigned version : {0u, 1u, 0u, 1u}) {
    writeVersion(version);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runToTheEnd());
    lengths.push_back(std::chrono::steady_clock::now() - start);
    complete[version] = outputs(r.pred());
    ASSERT_EQ(complete[version].size(), 20u * 5 + 1);
  }
  std::sort(lengths.begin(), lengths.end());
  const auto length = (lengths[1] + lengths[2]) / 2;
  // Moments up to half again as long, so that every stage of a run, its end included, is hit.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(length).count();
  std::mt19937 rng(11);
  std::uniform_int_distribution<long> moment(0, micros + micros / 2);
  int killed = 0, leftovers = 0;
  for (int round = 0; round < 96; ++round) {
    const unsigned version = static_cast<unsigned>(round % 2);
    const int signal = kEndingSignals[static_cast<size_t>(round) % kEndingSignals.size()];
    SCOPED_TRACE("round " + std::to_string(round) + " signal " + std::to_string(signal));
    writeVersion(version);
    const Files& before = complete[1 - version];
    const pid_t pid = spawnTool(r.root.path());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal);
      ++killed;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Files now = outputs(r.pred());
    for (auto it = now.begin(); it != now.end();) {
      if (!isTemporary(it->first)) {
        ++it;
        continue;
      }
      EXPECT_EQ(signal, SIGKILL) << it->first;
      // Named only once complete: its bytes are some output's of this version.
      EXPECT_TRUE(std::any_of(complete[version].begin(), complete[version].end(),
                              [&](const auto& file) { return file.second == it->second; }));
      ++leftovers;
      it = now.erase(it);
    }
    EXPECT_EQ(now.size(), complete[version].size());
    for (const auto& [path, bytes] : now) {
      const bool old = before.count(path) != 0 && before.at(path) == bytes;
      EXPECT_TRUE(old || complete[version].at(path) == bytes) << path;
    }
    // One clean run leaves the tree as a run that was never killed.
    ASSERT_TRUE(runToTheEnd());
    EXPECT_EQ(outputs(r.pred()), complete[version]);
  }
  std::cout << killed << " of 96 runs killed, " << leftovers
            << " complete temporary files left by SIGKILL\n";
  EXPECT_GT(killed, 30);
}

// The named temporaries of a file system without O_TMPFILE, under kills of every kind while a
// writer replaces files in a loop: a held signal ends it once its temporary is gone; SIGKILL
// leaves one now and then, which the next run of the tool into the directory takes away.
TEST(Kills, NamedTemporariesGoWithTheSignalOrTheNextRun) {
  Scratch r;
  r.pair("a.png", 4.0, 5.0);
  ASSERT_EQ(r.run().status, 0);
  const Files complete = outputs(r.pred());
  // Large enough that most moments find a temporary on disk.
  const std::string bytes(1 << 20, 'w');
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> moment(0, 2000);
  int leftovers = 0;
  for (int round = 0; round < 96; ++round) {
    const int signal = kEndingSignals[static_cast<size_t>(round) % kEndingSignals.size()];
    SCOPED_TRACE("round " + std::to_string(round) + " signal " + std::to_string(signal));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(ready[0]);
      const struct rlimit noCore = {0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int k = 1; k < SIGRTMAX; ++k) ::signal(k, SIG_DFL);
      NewFileOptions named;
      named.unnamed = false;
      const Directory pred(r.pred());
      const Directory errorsOut = pred.subdirectory("errors_out");
      for (long k = 0;; ++k) {
        if (!replaceFile(k % 2 ? pred : errorsOut, k % 2 ? "stats_depth.txt" : "a.txt", bytes,
                         false, named))
          ::_exit(3);
        if (k == 0) ::close(ready[1]);
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 0);  // the first file is in place
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    ::kill(writer, signal);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    int left = 0;
    for (const auto& [path, content] : outputs(r.pred())) left += isTemporary(path) ? 1 : 0;
    if (signal != SIGKILL) {
      EXPECT_EQ(left, 0);
    }
    leftovers += left;
    ASSERT_EQ(r.run().status, 0);
    EXPECT_EQ(outputs(r.pred()), complete);
  }
  std::cout << leftovers << " temporary files left by SIGKILL in 20 kills\n";
  EXPECT_GT(leftovers, 0);
}

// A run of many pairs that gets SIGTERM after its products (the last write long past) ends at
// once: every write gives the signals it held back again.
TEST(Kills, SigtermEndsAManyPairRunPromptly) {
  Scratch r;
  for (int i = 0; i < 400; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d.png", i);
    r.pair(name, 4.0, 5.0);
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(r.root.path().c_str()) != 0) ::_exit(126);
    ::alarm(60);
    ::execl(GRENDLOCK_BINARY, "grendlock", "gt", "pred", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  bool sent = false;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
    if (!sent && text.find("Processing: p030\n") != std::string::npos) {
      ::kill(pid, SIGTERM);
      sent = true;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(text.find("Processing: p399\n"), std::string::npos);
  EXPECT_FALSE(exists(r.pred("stats_depth.txt")));
}

}  // namespace

// A named temporary is closed before it is renamed (a file system may report a failed write only
// at the close): a cleaner that runs just then, as another writer's would, must still find it
// held and leave it, so the replacement goes through.
TEST(StaleTemporaries, ACleanerBetweenTheCloseAndTheRenameLeavesTheTemporary) {
  TempDir dir;
  NewFileOptions cleanedAtClose;
  cleanedAtClose.unnamed = false;
  cleanedAtClose.close = [](int fd) {
    char path[4096];
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    const int closed = ::close(fd);
    if (length > 0) {
      const std::string named(path, static_cast<size_t>(length));
      removeStaleTemporaries(Directory(named.substr(0, named.rfind('/'))));
    }
    return closed;
  };
  for (const char* old : {"", "old\n"}) {
    SCOPED_TRACE(*old != '\0' ? "over a file" : "a new file");
    if (*old != '\0') fixtures::writeFile(dir.path() + "/out.csv", old);
    ASSERT_TRUE(replaceFile(Directory(dir.path()), "out.csv", "new\n", false, cleanedAtClose))
        << std::strerror(errno);
    EXPECT_EQ(fixtures::readFile(dir.path() + "/out.csv"), "new\n");
    EXPECT_EQ(fixtures::listDir(dir.path()), std::vector<std::string>{"out.csv"});
  }
}

// A temporary its writer made write-only (the mode of the file it replaces) is probed through a
// write-only descriptor and, held by no one, removed: by a user other than root, who can't open
// it for reading.
TEST(StaleTemporaries, AWriteOnlyOneIsProbedAsItsWriterOpenedIt) {
  TempDir t;
  fixtures::makeDir(t / "d");
  const std::string name = heldName(deadPid(), 0);
  writeFile(t / "d/" + name, "debris");
  ASSERT_EQ(::chmod((t / "d/" + name).c_str(), 0200), 0);
  chownTree(t.path());
  const fixtures::ChildRun run = fixtures::inChild([&] {
    becomeNobody();
    return removeStaleTemporaries(Directory(t / "d"));
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(fixtures::listDir(t / "d"), std::vector<std::string>{});
}

// A write that fails (here beyond the file size limit) leaves nothing: the temporary is unnamed
// before its descriptor, which holds its lock, is closed, so no cleaner ever finds it free while
// it still has its name.
TEST(StaleTemporaries, AFailedWriteUnnamesItsTemporaryWhileHoldingIt) {
  TempDir t;
  const std::string root = t.path();
  const fixtures::ChildRun run = fixtures::inChild([&root] {
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit size = {4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 99;
    NewFileOptions checkedAtClose;
    checkedAtClose.unnamed = false;
    checkedAtClose.close = [](int fd) {
      char path[4096];
      const ssize_t length =
          ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
      const std::string named(path, length > 0 ? static_cast<size_t>(length) : 0);
      if (named.size() < 10 || named.compare(named.size() - 10, 10, " (deleted)") != 0)
        ::_exit(3);  // closed, and so let go, while it still had its name
      return ::close(fd);
    };
    if (replaceFile(Directory(root), "out.csv", "more than four bytes", false, checkedAtClose))
      return 1;
    return errno == EFBIG ? 0 : 2;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(fixtures::listDir(root), std::vector<std::string>{});
}
