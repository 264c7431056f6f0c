// The Linux platform layer (xlib/platform.h).
#include "xlib/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Puts LC_CTYPE back as it was when the test started.
class CtypeKeeper {
 public:
  CtypeKeeper() {
    // A null locale argument only queries the current setting and changes nothing.
    const char* cur = std::setlocale(LC_CTYPE, nullptr);
    // Copied, because a later setlocale call may overwrite the string the pointer refers to.
    saved_ = cur != nullptr ? cur : "C";
  }
  ~CtypeKeeper() { std::setlocale(LC_CTYPE, saved_.c_str()); }

 private:
  std::string saved_;
};

// Sets one environment variable for a test and puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Must be read before setenv replaces it, and copied, since the pointer from getenv may not
    // survive the change.
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    // The final 1 asks setenv to overwrite a value that is already there.
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Tells a variable that was unset from one set to an empty string, so that the destructor
  // removes the first and restores the second.
  bool had_ = false;
  std::string old_;
};

TEST(Platform, InitProcessLocaleNeverTouchesNumbers) {
  CtypeKeeper keep;
  ScopedEnv all("LC_ALL", "de_DE.UTF-8");  // a decimal comma, where installed
  xplat::InitProcessLocale();
  // A C program starts with LC_NUMERIC at "C". Taking over the whole environment's locale, instead
  // of selected categories, would change it here.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  char buf[32];
  // snprintf takes its decimal point from LC_NUMERIC, so a German setting would print "1,5" and
  // break code that reads the number back.
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  EXPECT_STREQ(buf, "1.5");
}

TEST(Platform, InitProcessLocaleTakesTheCharacterSetFromTheEnvironment) {
  CtypeKeeper keep;
  // LC_ALL outranks LC_CTYPE and LANG, so the result does not depend on what else the test's
  // environment sets.
  ScopedEnv all("LC_ALL", "C.UTF-8");
  xplat::InitProcessLocale();
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(ctype, nullptr);
  EXPECT_EQ(std::string(ctype), "C.UTF-8");
}

TEST(Platform, GetLocalTimeFillsEveryField) {
  // The C library's clock is read before and after the call, so the time under test must lie
  // between the two readings.
  const time_t before = time(nullptr);
  SYSTEMTIME st;
  // Outside the range 0 to 6, so a weekday left unfilled fails the comparison below.
  st.wDayOfWeek = 99;
  xplat::GetLocalTime(&st);
  const time_t after = time(nullptr);
  tm a{};
  localtime_r(&before, &a);
  tm b{};
  localtime_r(&after, &b);
  // The two readings agree unless a day boundary passed between them.
  const tm& ref = (a.tm_mday == st.wDay) ? a : b;
  // tm counts years from 1900 and months from 0, hence the offsets here and on the month. Weekdays
  // need none, as both sides count from Sunday as 0.
  EXPECT_EQ(st.wYear, ref.tm_year + 1900);
  EXPECT_EQ(st.wMonth, ref.tm_mon + 1);
  EXPECT_EQ(st.wDay, ref.tm_mday);
  EXPECT_EQ(st.wDayOfWeek, ref.tm_wday);
  EXPECT_LT(st.wHour, 24);
  EXPECT_LT(st.wMinute, 60);
  EXPECT_LT(st.wSecond, 60);
  EXPECT_LT(st.wMilliseconds, 1000);
  const int secOfDay = st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  const int lo = a.tm_hour * 3600 + a.tm_min * 60 + a.tm_sec;
  const int hi = b.tm_hour * 3600 + b.tm_min * 60 + b.tm_sec;
  // Across midnight the bounds are reversed, for example 86399 before and 0 after, and no simple
  // range holds, so the check is skipped then.
  if (lo <= hi) {
    EXPECT_GE(secOfDay, lo);
    EXPECT_LE(secOfDay, hi);
  }
}

TEST(Platform, ThreadIds) {
  // On Linux the main thread's kernel id equals the process id. A pthread_t value would not pass
  // this.
  EXPECT_EQ(xplat::GetCurrentThreadId(), static_cast<std::uint32_t>(getpid()));  // main thread
  std::uint32_t other = 0;
  std::thread t([&other] { other = xplat::GetCurrentThreadId(); });
  // The join comes before other is read, which both guarantees the value is written and avoids a
  // data race.
  t.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, xplat::GetCurrentThreadId());
}

TEST(Platform, MonotonicClockAndSleep) {
  const std::uint64_t start = xplat::MonotonicMs();
  xplat::SleepMs(30);
  const std::uint64_t end = xplat::MonotonicMs();
  EXPECT_GE(end - start, 29u);
  // The subtraction is unsigned, so a clock that ran backwards would wrap to a huge value. That
  // passes the lower bound but fails here. The wide limit leaves room for a busy machine.
  EXPECT_LT(end - start, 5000u);
}

TEST(Platform, ExecutablePathAndCommandLine) {
  const std::wstring exe = xplat::GetExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), L'/');
  // canonical resolves the /proc/self/exe link to the real file, so the path returned must be free
  // of links too.
  EXPECT_EQ(std::filesystem::path(exe), std::filesystem::canonical("/proc/self/exe"));
  const std::vector<std::wstring> args = xplat::GetCommandLineArgs();
  ASSERT_FALSE(args.empty());
  // Only the file names are compared, because args[0] may be a relative path, depending on how the
  // test was started.
  EXPECT_EQ(std::filesystem::path(args[0]).filename(), std::filesystem::path(exe).filename());
}

TEST(Platform, PathTestsAndMakeDirectory) {
  TempDir tmp;
  WriteFileBytes(tmp.file("f"), "x");
  EXPECT_TRUE(xplat::PathIsFile(tmp.file("f")));
  EXPECT_FALSE(xplat::PathIsDirectory(tmp.file("f")));
  EXPECT_TRUE(xplat::PathIsDirectory(tmp.path()));
  EXPECT_FALSE(xplat::PathIsFile(tmp.path()));
  EXPECT_FALSE(xplat::PathIsFile(tmp.file("missing")));
  EXPECT_FALSE(xplat::PathIsDirectory(tmp.file("missing")));
  EXPECT_FALSE(xplat::PathIsFile(""));

  EXPECT_TRUE(xplat::MakeDirectory(tmp.file("d")));
  EXPECT_TRUE(xplat::PathIsDirectory(tmp.file("d")));
  // An existing folder counts as a failure, so a caller that accepts one has to test for it
  // separately.
  EXPECT_FALSE(xplat::MakeDirectory(tmp.file("d")));
  // The parent "no" is missing: one level is created at a time, not the whole chain.
  EXPECT_FALSE(xplat::MakeDirectory(tmp.file("no/such")));
}

TEST(Platform, FileStampsTellEveryKindOfChangeApart) {
  TempDir dir;
  const std::string path = dir.file("day.dat");
  WriteFileBytes(path, "0123456789");
  const xplat::FileStamp original = xplat::GetFileStamp(path);
  ASSERT_TRUE(original.exists);
  EXPECT_EQ(original.size, 10u);
  // Without this check, stamps that differed on every reading would pass all the cases below.
  EXPECT_TRUE(xplat::GetFileStamp(path) == original);

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The removal must stay last, since the check after the loop expects the file to be gone.
  const Case cases[] = {
      {"overwritten in place, same size", [&] { WriteFileBytes(path, "9876543210"); }},
      {"cut short", [&] { ASSERT_EQ(truncate(path.c_str(), 4), 0); }},
      {"replaced by another file of the same bytes",
       [&] {
         // The new file is made while the old one still exists, so the two cannot share an inode
         // number. The rename then swaps it in with equal size and bytes.
         WriteFileBytes(dir.file("new"), "0123456789");
         std::filesystem::rename(dir.file("new"), path);
       }},
      {"removed", [&] { std::filesystem::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the ten bytes, whatever the previous case did to the file, so every change starts
    // from the same content.
    WriteFileBytes(path, "0123456789");
    const xplat::FileStamp before = xplat::GetFileStamp(path);
    // Change times tick coarsely; wait past one tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change();
    EXPECT_FALSE(xplat::GetFileStamp(path) == before);
  }
  EXPECT_FALSE(xplat::GetFileStamp(path).exists);
}

TEST(Platform, ReadFileStartReadsAtMostWhatIsThere) {
  TempDir dir;
  // The explicit length keeps the zero byte and what follows it. Without it the string would end
  // after "ab".
  WriteFileBytes(dir.file("f"), std::string("ab\0cd", 5));
  // Old content must be replaced, not appended to, and the failed read further down must leave the
  // string empty.
  std::string out = "stale";
  ASSERT_TRUE(xplat::ReadFileStart(dir.file("f"), 3, &out));
  EXPECT_EQ(out, std::string("ab\0", 3));
  // Asking for 100 bytes of a 5-byte file is no error: the result is simply shorter.
  ASSERT_TRUE(xplat::ReadFileStart(dir.file("f"), 100, &out));
  EXPECT_EQ(out, std::string("ab\0cd", 5));
  EXPECT_FALSE(xplat::ReadFileStart(dir.file("missing"), 3, &out));
  EXPECT_EQ(out, "");
}

// Whether the process has the descriptor open.
bool IsOpenFd(xplat::File::Native fd) { return ::fcntl(static_cast<int>(fd), F_GETFD) != -1; }

TEST(PlatformFile, OwnsItsDescriptorAndHandsItOverOnMove) {
  TempDir dir;
  std::string reason;
  // Kept outside the block so that the descriptor can still be examined after its owner is
  // destroyed.
  xplat::File::Native fd = xplat::File::kNone;
  {
    xplat::File file = xplat::File::CreateForWriting(dir.file("a"), &reason);
    ASSERT_TRUE(file.IsOpen()) << reason;
    fd = file.NativeHandle();
    xplat::File moved(std::move(file));
    // A moved-from File must report itself closed, or both objects would close the same
    // descriptor.
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(moved.NativeHandle(), fd);
    EXPECT_TRUE(IsOpenFd(fd));
  }
  // This has to come before the next file is opened, because the system may hand out the freed
  // number again.
  EXPECT_FALSE(IsOpenFd(fd));  // closed with its last owner

  // Assigned over, an open file is closed first.
  xplat::File first = xplat::File::CreateForWriting(dir.file("a"), &reason);
  xplat::File second = xplat::File::CreateForWriting(dir.file("b"), &reason);
  // Both numbers are noted before the assignment, after which second no longer holds its own.
  const xplat::File::Native firstFd = first.NativeHandle();
  const xplat::File::Native secondFd = second.NativeHandle();
  first = std::move(second);
  EXPECT_FALSE(IsOpenFd(firstFd));
  EXPECT_EQ(first.NativeHandle(), secondFd);

  // Released, it stays open for whoever took it.
  const xplat::File::Native released = first.Release();
  // Release gives up ownership without closing, so whoever takes the descriptor has to close it.
  EXPECT_FALSE(first.IsOpen());
  EXPECT_TRUE(IsOpenFd(released));
  xplat::File adopted(released);
  EXPECT_TRUE(adopted.Close(&reason)) << reason;
  EXPECT_FALSE(IsOpenFd(released));
  EXPECT_FALSE(adopted.IsOpen());
  // Closing twice is harmless and reports success.
  EXPECT_TRUE(adopted.Close(&reason));  // nothing to close
}

TEST(PlatformFile, WritesReadsAndCutsTheBytesUnchanged) {
  TempDir dir;
  const std::string path = dir.file("f");
  std::string reason;
  xplat::File out = xplat::File::CreateForWriting(path, &reason);
  ASSERT_TRUE(out.IsOpen()) << reason;
  // Seven bytes, with a CR LF, a bare LF and a zero byte, so that any newline translation or stop
  // at a zero would show.
  const std::string bytes("a\r\nb\n\0c", 7);
  ASSERT_EQ(out.Write(bytes.data(), bytes.size(), &reason), bytes.size()) << reason;
  // Cut short, the file keeps its position: the next write leaves a hole.
  ASSERT_TRUE(out.Truncate(3, &reason)) << reason;
  // The position is still 7 after the cut to 3, so "z" lands at offset 7 and offsets 3 to 6 read
  // as zeros: 3 + 4 + 1 = 8 bytes.
  ASSERT_EQ(out.Write("z", 1, &reason), 1u);
  EXPECT_TRUE(out.FlushToDisk(&reason)) << reason;
  out.StartWriteBack();
  ASSERT_TRUE(out.Close(&reason)) << reason;
  EXPECT_EQ(ReadFileBytes(path), std::string("a\r\n\0\0\0\0z", 8));

  xplat::File in = xplat::File::OpenForReading(path, &reason);
  ASSERT_TRUE(in.IsOpen()) << reason;
  char chunk[5];
  // Eight bytes read in chunks of five come back as 5, then 3, then 0. A short count is not an
  // error, and 0 marks the end.
  EXPECT_EQ(in.Read(chunk, sizeof chunk, &reason), 5);
  EXPECT_EQ(std::string(chunk, 5), std::string("a\r\n\0\0", 5));
  EXPECT_EQ(in.Read(chunk, sizeof chunk, &reason), 3);
  EXPECT_EQ(in.Read(chunk, sizeof chunk, &reason), 0);  // the end

  // Created anew, an existing file is emptied.
  ASSERT_TRUE(xplat::File::CreateForWriting(path, &reason).IsOpen());
  EXPECT_EQ(ReadFileBytes(path), "");
}

// A flush ahead runs on a descriptor of its own, so the writer may close its
// file meanwhile; a failure is kept for the end, and no later flush hides it.
TEST(PlatformFlushAhead, AFailureIsToldAtTheEndWithTheFilesName) {
  TempDir dir;
  std::string reason;
  xplat::FlushAhead none;
  EXPECT_TRUE(none.Finish(&reason)) << "nothing started";

  xplat::FlushAhead flusher;
  xplat::File file = xplat::File::CreateForWriting(dir.file("f"), &reason);
  ASSERT_TRUE(file.IsOpen()) << reason;
  ASSERT_EQ(file.Write("line\n", 5, &reason), 5u) << reason;
  flusher.Start(file, "f");
  // Closed without waiting for the flush, as a writer would do that goes straight on to its next
  // file.
  ASSERT_TRUE(file.Close(&reason)) << reason;
  flusher.Start(file, "f");  // a closed file: nothing to flush
  EXPECT_TRUE(flusher.Finish(&reason)) << reason;
  EXPECT_EQ(ReadFileBytes(dir.file("f")), "line\n");

  // A pipe cannot be flushed to a disk.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The File objects take ownership of the raw pipe ends, so both are closed even if an assertion
  // leaves the test early.
  xplat::File readEnd(ends[0]);
  xplat::File writeEnd(ends[1]);
  flusher.Start(writeEnd, "the pipe");
  ASSERT_TRUE(writeEnd.Close(&reason)) << reason;
  std::string failure;
  EXPECT_FALSE(flusher.Finish(&failure));
  // rfind with position 0 matches at the start only, so the message must begin with the name given
  // to Start.
  EXPECT_EQ(failure.rfind("the pipe: ", 0), 0u) << failure;
  EXPECT_GT(failure.size(), std::string("the pipe: ").size()) << "the OS's reason";

  xplat::File again = xplat::File::CreateForWriting(dir.file("g"), &reason);
  ASSERT_TRUE(again.IsOpen()) << reason;
  flusher.Start(again, "g");
  // Emptied so that the text checked below has to come from the second Finish, not from the first.
  failure.clear();
  // The file "g" can be flushed, yet Finish still fails: the pipe's failure outlasts both the
  // earlier Finish and a later good flush.
  EXPECT_FALSE(flusher.Finish(&failure));
  EXPECT_EQ(failure.rfind("the pipe: ", 0), 0u) << failure;
}

TEST(PlatformFile, FailuresGiveTheOsReason) {
  TempDir dir;
  WriteFileBytes(dir.file("taken"), "x");
  struct Case {
    const char* name;
    std::function<xplat::File(std::string*)> open;
    // The errno expected after the failed open. The reason text must be strerror of the same
    // number.
    int error;
  };
  const Case cases[] = {
      {"reading a missing file",
       [&](std::string* r) { return xplat::File::OpenForReading(dir.file("missing"), r); }, ENOENT},
      {"writing into a missing folder",
       [&](std::string* r) { return xplat::File::CreateForWriting(dir.file("no/f"), r); }, ENOENT},
      {"writing a folder",
       [&](std::string* r) { return xplat::File::CreateForWriting(dir.path(), r); }, EISDIR},
      {"a new file under a taken name",
       [&](std::string* r) {
         return xplat::File::CreateNew(xplat::MultiByteToWide(dir.file("taken")), r);
       },
       EEXIST},
      {"a temporary file in a missing folder",
       [&](std::string* r) { return xplat::File::CreateUnnamedTemp(dir.file("missing"), r); },
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    // Cleared so that a value left by an earlier case cannot satisfy the check.
    errno = 0;
    const xplat::File file = c.open(&reason);
    // Checked first, before any other call can change errno.
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(reason, std::strerror(c.error));
  }
  // The refused CreateNew must not have emptied the file that already had the name.
  EXPECT_EQ(ReadFileBytes(dir.file("taken")), "x");

  // A full device: what got through, and why the rest did not.
  std::string reason;
  // Linux's /dev/full opens normally but fails each write with ENOSPC, which gives a full disk
  // without filling one.
  xplat::File full = xplat::File::CreateForWriting("/dev/full", &reason);
  ASSERT_TRUE(full.IsOpen()) << reason;
  // Write returns the bytes that got through, here 0, while WriteAt below returns -1 on failure.
  // Callers must test the two differently.
  EXPECT_EQ(full.Write("abc", 3, &reason), 0u);
  EXPECT_EQ(reason, std::strerror(ENOSPC));
  EXPECT_EQ(full.WriteAt("abc", 3, 0, &reason), -1);
  EXPECT_EQ(reason, std::strerror(ENOSPC));

  // The checked close tells a failed close (here: a descriptor nobody has).
  xplat::File stale(xplat::File::Native{1 << 20});
  EXPECT_FALSE(stale.Close(&reason));
  EXPECT_EQ(reason, std::strerror(EBADF));
  // Even after a failed close the object lets go of the descriptor, so its destructor does not try
  // again.
  EXPECT_FALSE(stale.IsOpen());
}

TEST(PlatformFile, NewFileIsExclusiveAndUnnamedTempFileLeavesNothing) {
  TempDir dir;
  std::string reason;
  const std::wstring path = xplat::MultiByteToWide(dir.file("log.txt"));
  xplat::File log = xplat::File::CreateNew(path, &reason);
  ASSERT_TRUE(log.IsOpen()) << reason;
  ASSERT_EQ(log.Write("line\r\n", 6, &reason), 6u);
  // Read through a separate open while log is still held, so the bytes cannot be waiting in a
  // buffer inside the File.
  EXPECT_EQ(ReadFileBytes(dir.file("log.txt")), "line\r\n");  // seen while held
  EXPECT_FALSE(xplat::File::CreateNew(path, &reason).IsOpen());
  EXPECT_EQ(ReadFileBytes(dir.file("log.txt")), "line\r\n");

  xplat::File spool = xplat::File::CreateUnnamedTemp(dir.path(), &reason);
  ASSERT_TRUE(spool.IsOpen()) << reason;
  // The temporary file has no entry in the folder, so nothing has to be deleted once its
  // descriptor is closed.
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"log.txt"});
  const std::string block(4096, 'b');
  // Written at 8192 while the file is still empty, then at 0: positioned writes may come in any
  // order and leave a hole between them.
  EXPECT_EQ(spool.WriteAt(block.data(), block.size(), 8192, &reason), 4096);
  EXPECT_EQ(spool.WriteAt("head", 4, 0, &reason), 4);
  std::string back(4096, '\0');
  EXPECT_EQ(spool.ReadAt(back.data(), back.size(), 8192, &reason), 4096);
  EXPECT_EQ(back, block);
  EXPECT_EQ(spool.ReadAt(back.data(), 4, 0, &reason), 4);
  EXPECT_EQ(back.substr(0, 4), "head");
  // The file ends at 8192 + 4096 = 12288, far below 1 << 20. Reading beyond the end gives 0 bytes,
  // not the -1 of an error.
  EXPECT_EQ(spool.ReadAt(back.data(), 16, 1 << 20, &reason), 0);  // past the end
  EXPECT_TRUE(spool.Truncate(0, &reason)) << reason;
  EXPECT_EQ(spool.ReadAt(back.data(), 16, 0, &reason), 0);
}

TEST(Platform, CheckFolderGivesTheReason) {
  TempDir dir;
  WriteFileBytes(dir.file("file"), "x");
  struct Case {
    const char* name;
    std::string path;
    bool forWriting;
    // Compared with the system's English error texts, so a folder that does not exist is told
    // apart from a path that runs into a file.
    const char* reason;  // empty: usable
  };
  const Case cases[] = {
      {"a folder", dir.path(), true, ""},
      {"with its separator", dir.folder(), false, ""},
      {"the root", "/", false, ""},
      {"missing", dir.file("missing"), false, "No such file or directory"},
      {"empty", "", false, "No such file or directory"},
      {"a file", dir.file("file"), false, "Not a directory"},
      {"below a file", dir.file("file") + "/x", false, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason = "stale";
    // An empty expected reason stands for success. The reason is compared only on failure, where
    // it must have replaced "stale".
    EXPECT_EQ(xplat::CheckFolder(c.path, c.forWriting, &reason), *c.reason == '\0');
    if (*c.reason != '\0') {
      EXPECT_EQ(reason, c.reason);
    }
  }
  // Permissions bind only users other than root; the end-to-end tests run
  // those cases as nobody.
}

TEST(Platform, MakeAbsolutePathStartsFromTheCurrentFolder) {
  std::string out;
  ASSERT_TRUE(xplat::MakeAbsolutePath("/already/absolute", &out));
  EXPECT_EQ(out, "/already/absolute");
  // The test creates no such folder, so a relative path need not exist to be made absolute.
  ASSERT_TRUE(xplat::MakeAbsolutePath("some/where", &out));
  EXPECT_EQ(out, std::filesystem::current_path().string() + "/some/where");
}

TEST(Platform, ConversionsKeepEverythingAndReplaceWhatIsInvalid) {
  CtypeKeeper keep;
  // Fatal, because the expected values below hold only under a UTF-8 character set.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  EXPECT_EQ(xplat::MultiByteToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
  // E4 BA AC decodes to U+4EAC. The stray FF becomes one U+FFFD, and the cut-off pair E4 BA at the
  // end becomes a single one too, not one per byte.
  EXPECT_EQ(xplat::MultiByteToWide("\xE4\xBA\xAC\xFF\xE4\xBA"), L"\u4EAC\uFFFD\uFFFD");
  EXPECT_EQ(xplat::MultiByteToWide(""), L"");

  // Three wide characters become four bytes: U+00FC takes two in UTF-8, C3 BC, and the zero in the
  // middle is kept as data.
  EXPECT_EQ(xplat::WideToMultiByte(std::wstring(L"x\0\u00FC", 3)), std::string("x\0\xC3\xBC", 4));
  // A lone surrogate has no UTF-8 form.
  EXPECT_EQ(xplat::WideToMultiByte(std::wstring(1, static_cast<wchar_t>(0xD800)) + L"z"), "?z");
}

}  // namespace
