// The Windows platform layer (xlib/platform.h over Win32): paths cross into
// the OS as wide text converted from UTF-8, whatever the ANSI code page,
// names compare as the file system compares them, files are binary, and the
// clock is exact to the millisecond.
#include "xlib/platform.h"

#include <gtest/gtest.h>

#include <io.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Two C library readings bracket the call, so the expected time lies between them even if a second
// ticks over in the middle. The 99 put into wDayOfWeek is no weekday, so a call that left the
// field alone would fail.
TEST(PlatformWin32, GetLocalTimeAgreesWithTheCLibrary) {
  const std::time_t before = std::time(nullptr);
  SYSTEMTIME st;
  st.wDayOfWeek = 99;
  xplat::GetLocalTime(&st);
  const std::time_t after = std::time(nullptr);
  std::tm a{};
  localtime_s(&a, &before);
  std::tm b{};
  localtime_s(&b, &after);
  // If midnight falls between the two readings, a and b name different days. The one whose day
  // matches st is taken, so the year, month and weekday are compared with the right date.
  const std::tm& ref = (a.tm_mday == st.wDay) ? a : b;
  EXPECT_EQ(st.wYear, ref.tm_year + 1900);
  EXPECT_EQ(st.wMonth, ref.tm_mon + 1);
  EXPECT_EQ(st.wDay, ref.tm_mday);
  EXPECT_EQ(st.wDayOfWeek, ref.tm_wday);
  const int secOfDay = st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  const int lo = a.tm_hour * 3600 + a.tm_min * 60 + a.tm_sec;
  const int hi = b.tm_hour * 3600 + b.tm_min * 60 + b.tm_sec;
  // Seconds of the day run backwards over midnight: 23:59:59 is 86399 and 00:00:00 is 0. The range
  // then means nothing, so the check is left out for such a run.
  if (lo <= hi) {
    EXPECT_GE(secOfDay, lo);
    EXPECT_LE(secOfDay, hi);
  }
  EXPECT_LT(st.wMilliseconds, 1000);
}

TEST(PlatformWin32, ThreadIdsDifferBetweenThreads) {
  const std::uint32_t mine = xplat::GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(xplat::GetCurrentThreadId(), mine);
  std::uint32_t other = 0;
  std::thread t([&other] { other = xplat::GetCurrentThreadId(); });
  // The join must come before other is read: it ends the thread's write to the variable. Both ids
  // belong to threads that were alive together, so the system cannot have given one id twice.
  t.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(PlatformWin32, ClockHasMillisecondSteps) {
  // The tick count moves in steps of about 16 ms; sleeping 1 ms at a time,
  // a millisecond clock shows most of the values between.
  const std::uint64_t start = xplat::MonotonicMs();
  int distinct = 0;
  std::uint64_t last = start;
  // The loop ends once 40 ms have passed on the clock under test, not after a fixed number of
  // sleeps, because a 1 ms sleep may take much longer.
  while (last - start < 40) {
    xplat::SleepMs(1);
    const std::uint64_t now = xplat::MonotonicMs();
    // A clock that went back would also wrap the unsigned difference in the loop condition, so the
    // test stops here first.
    ASSERT_GE(now, last);
    if (now != last) ++distinct;
    last = now;
  }
  // In 40 ms a clock with 16 ms steps changes about three times and a millisecond clock up to
  // forty. Eight lies clear of the first and leaves room for slow sleeps.
  EXPECT_GE(distinct, 8);

  const std::uint64_t before = xplat::MonotonicMs();
  xplat::SleepMs(30);
  const std::uint64_t elapsed = xplat::MonotonicMs() - before;
  // Both readings are whole milliseconds, so a 30 ms sleep may show as 29. The upper bound is wide
  // because a busy machine can wake the thread late.
  EXPECT_GE(elapsed, 29u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(PlatformWin32, ExecutablePathAndCommandLine) {
  const std::wstring exe = xplat::GetExecutablePath();
  // The size is asserted first because the next lines index characters 1 and 2.
  ASSERT_GT(exe.size(), 3u);
  EXPECT_EQ(exe[1], L':');  // a drive
  EXPECT_EQ(exe[2], L'\\');
  EXPECT_EQ(fs::path(exe).filename(), L"xlib_test_platform_win32.exe");
  EXPECT_TRUE(fs::is_regular_file(exe));
  const std::vector<std::wstring> args = xplat::GetCommandLineArgs();
  ASSERT_FALSE(args.empty());
  // The first argument is whatever the starter typed, perhaps a relative path, so only the last
  // component is compared with the full path.
  EXPECT_EQ(fs::path(args[0]).filename(), fs::path(exe).filename());
}

TEST(PlatformWin32, FileNamesThatDifferOnlyInCaseHaveOneKey) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    // Whether the two keys must be equal. Only equality is tested, which leaves the form of the
    // key itself open.
    bool same;
  };
  const Case cases[] = {
      {"ASCII", "gps_A1.csv", "GPS_a1.CSV", true},
      {"Latin-1 umlaut", "gps_\u00C41.csv", "gps_\u00E41.csv", true},  // Ä ä
      {"Greek sigma", "gps_\u03A31.csv", "gps_\u03C31.csv", true},     // Σ σ
      {"Cyrillic", "gps_\u04141.csv", "gps_\u04341.csv", true},        // Д д
      {"a folder too", "C:\\\u00C4\\x.csv", "c:\\\u00E4\\X.csv", true},
      {"different letters", "gps_\u00C41.csv", "gps_\u00C51.csv", false},  // Ä Å
      {"Han characters have no case", "gps_\u8F66\u8F861.csv", "gps_\u8F66\u8F871.csv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xplat::FileNameKey(c.a) == xplat::FileNameKey(c.b), c.same);
  }
  // What the file system itself does with such a pair: one file.
  TempDir tmp;
  // Written as Ä and looked up as ä, so this holds only where the temporary folder ignores case,
  // as NTFS folders do by default.
  WriteFileBytes(tmp.file("gps_\u00C41.csv"), "first");
  EXPECT_TRUE(xplat::PathIsFile(tmp.file("gps_\u00E41.csv")));
}

TEST(PlatformWin32, FilesBeyondTheCodePageAreOpenedByTheirUtf8Names) {
  TempDir tmp;
  const std::string name = tmp.file("\u8F66\u961F-\uAC00.txt");  // 车队-가: in no code page
  WriteFileBytes(name, "devices");
  // Looks the file up through the standard library by its converted wide name, so the name on disk
  // is checked apart from xplat::File.
  EXPECT_TRUE(fs::is_regular_file(fs::path(xplat::MultiByteToWide(name))));
  std::string reason;
  xplat::File file = xplat::File::OpenForReading(name, &reason);
  ASSERT_TRUE(file.IsOpen()) << reason;
  // Zero-filled and larger than the 7 bytes read, so the text stays terminated for EXPECT_STREQ.
  // The second read returns 0 for the end and must not disturb it.
  char text[16] = {};
  EXPECT_EQ(file.Read(text, sizeof text, &reason), 7);
  EXPECT_EQ(file.Read(text, sizeof text, &reason), 0);  // the end
  EXPECT_STREQ(text, "devices");
  // Cleared so that the ENOENT seen below can only come from this open.
  errno = 0;
  EXPECT_FALSE(xplat::File::OpenForReading(tmp.file("\u8F66-missing.txt"), &reason).IsOpen());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(reason, std::strerror(ENOENT));
}

TEST(PlatformWin32, PathTestsTakeBothSeparatorsAndNoWildcards) {
  TempDir tmp;
  WriteFileBytes(tmp.file("f.dat"), "x");
  ASSERT_TRUE(fs::create_directory(tmp.file("d")));
  struct Case {
    const char* name;
    std::string path;
    bool file;
    bool folder;
  };
  // The wildcard rows would match f.dat or d if the path went to a pattern search such as
  // FindFirstFile. Here they are plain names that do not exist, so both tests say no.
  const Case cases[] = {
      {"file", tmp.file("f.dat"), true, false},
      {"folder", tmp.file("d"), false, true},
      {"folder with backslash", tmp.file("d") + "\\", false, true},
      {"forward slashes", tmp.path() + "/d/../f.dat", true, false},
      {"missing", tmp.file("g.dat"), false, false},
      {"star matches nothing", tmp.file("*.dat"), false, false},
      {"question mark matches nothing", tmp.file("f.da?"), false, false},
      {"folder pattern", tmp.file("?"), false, false},
      {"empty", "", false, false},
      {"bare drive is its root", "C:", false, true},
      {"drive root", "C:\\", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xplat::PathIsFile(c.path), c.file);
    EXPECT_EQ(xplat::PathIsDirectory(c.path), c.folder);
  }
}

TEST(PlatformWin32, MakeDirectory) {
  TempDir tmp;
  EXPECT_TRUE(xplat::MakeDirectory(tmp.file("d")));
  EXPECT_TRUE(fs::is_directory(tmp.file("d")));
  EXPECT_FALSE(xplat::MakeDirectory(tmp.file("d")));  // exists
  // Only the last component is created: with the parent "no" missing, the call fails and does not
  // build the chain.
  EXPECT_FALSE(xplat::MakeDirectory(tmp.file("no\\such")));
  EXPECT_FALSE(xplat::MakeDirectory(""));
}

TEST(PlatformWin32, RelativePathsAndRoots) {
  struct Case {
    const wchar_t* path;
    bool relative;
    // Characters that belong to the root, with its closing separator if there is one. "C:\store\"
    // gives 3. For "\\server\share\day\" it is 2 + 6 + 1 + 5 + 1 = 15, while "//server/share" has
    // no closing separator and gives 14.
    std::size_t root;
  };
  const Case cases[] = {
      {L"C:\\store\\", false, 3},
      {L"C:", false, 2},
      {L"c:/store", false, 3},
      {L"C:store", false, 2},  // relative to C:'s current folder, but a colon is absolute
      {L"\\\\server\\share\\day\\", false, 15},
      {L"//server/share", false, 14},
      {L"\\store", false, 1},
      {L"store\\day", true, 0},
      {L"..\\store", true, 0},
      {L"", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    EXPECT_EQ(xplat::IsRelativePath(c.path), c.relative);
    EXPECT_EQ(xplat::RootLength(c.path), c.root);
  }
}

TEST(PlatformWin32, FilesAreWrittenInBinary) {
  TempDir tmp;
  const std::string path = tmp.file("lines.csv");
  std::string reason;
  xplat::File file = xplat::File::CreateForWriting(path, &reason);
  ASSERT_TRUE(file.IsOpen()) << reason;
  // The literal is split because a hex escape takes every hex digit that follows: "\x1Aend" in one
  // piece would swallow the e. The bytes are those that text mode treats specially: line ends,
  // lone carriage returns and Ctrl+Z.
  const std::string bytes =
      "a\r\nb\nc\r\r\n\x1A"
      "end";
  ASSERT_EQ(file.Write(bytes.data(), bytes.size(), &reason), bytes.size()) << reason;
  // Keeps "a\r\nb\nc", 6 of the 13 bytes. Text mode would have turned each \n into \r\n and moved
  // this cut.
  EXPECT_TRUE(file.Truncate(6, &reason)) << reason;
  // As on Linux, cutting the file keeps its position: the next write
  // leaves a hole.
  ASSERT_EQ(file.Write("z", 1, &reason), 1u);
  EXPECT_TRUE(file.FlushToDisk(&reason)) << reason;
  ASSERT_TRUE(file.Close(&reason)) << reason;
  // The position stayed at 13, so z lands there after 7 zero bytes: 6 + 7 + 1 = 14. The length is
  // given because the string would otherwise end at the first zero.
  EXPECT_EQ(ReadFileBytes(path), std::string("a\r\nb\nc\0\0\0\0\0\0\0z", 14));

  // Created anew: an existing file is emptied.
  ASSERT_TRUE(xplat::File::CreateForWriting(path, &reason).IsOpen()) << reason;
  EXPECT_EQ(ReadFileBytes(path), "");
  EXPECT_FALSE(xplat::File::CreateForWriting(tmp.file("no\\such\\x.csv"), &reason).IsOpen());
  EXPECT_EQ(reason, std::strerror(ENOENT));
}

TEST(PlatformWin32, CreateNewFileIsExclusiveBinaryAndShared) {
  TempDir tmp;
  // CreateNew takes a wide path, unlike CreateForWriting and OpenForReading, which take UTF-8.
  const std::wstring path = xplat::MultiByteToWide(tmp.file("log.txt"));
  std::string reason;
  xplat::File file = xplat::File::CreateNew(path, &reason);
  ASSERT_TRUE(file.IsOpen()) << reason;
  ASSERT_EQ(file.Write("line\r\n", 6, &reason), 6u) << reason;
  // Another reader sees the bytes while the log holds the file.
  EXPECT_EQ(ReadFileBytes(tmp.file("log.txt")), "line\r\n");

  errno = 0;
  // The first File is still open, yet the failure must be reported as EEXIST and not as a sharing
  // error.
  EXPECT_FALSE(xplat::File::CreateNew(path, &reason).IsOpen());
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(file.Close(&reason)) << reason;
  // The refused second creation has not emptied or changed the file.
  EXPECT_EQ(ReadFileBytes(tmp.file("log.txt")), "line\r\n");

  const std::wstring missing = xplat::MultiByteToWide(tmp.file("no\\such\\log.txt"));
  errno = 0;
  EXPECT_FALSE(xplat::File::CreateNew(missing, &reason).IsOpen());
  EXPECT_NE(errno, 0);
  // A missing folder must be distinguishable from a name already taken; which other error it gives
  // is left open.
  EXPECT_NE(errno, EEXIST);
}

// Zero stands for no limit to observe, not for a count of files that may be open.
TEST(PlatformWin32, OpenFileLimitIsNotBinding) { EXPECT_EQ(xplat::OpenFileLimit(), 0u); }

bool FolderIsEmpty(const TempDir& dir) {
  // A default-constructed directory_iterator is the end, so equality means that the folder has no
  // entries.
  return fs::directory_iterator(dir.path()) == fs::directory_iterator();
}

TEST(PlatformWin32, UnnamedTempFileReadsAndWritesAtOffsetsAndGoesWhenClosed) {
  TempDir tmp;
  std::string reason;
  xplat::File file = xplat::File::CreateUnnamedTemp(tmp.path(), &reason);
  ASSERT_TRUE(file.IsOpen()) << reason;
  const std::string block(4096, 'b');
  // The far block is written before the head: each call carries its own offset, so the order of
  // writes does not matter.
  EXPECT_EQ(file.WriteAt(block.data(), block.size(), 8192, &reason), 4096);
  EXPECT_EQ(file.WriteAt("head", 4, 0, &reason), 4);
  std::string back(4096, '\0');
  EXPECT_EQ(file.ReadAt(back.data(), back.size(), 8192, &reason), 4096);
  EXPECT_EQ(back, block);
  EXPECT_EQ(file.ReadAt(back.data(), 4, 0, &reason), 4);
  EXPECT_EQ(back.substr(0, 4), "head");
  // The file ends at 8192 + 4096 = 12288, far below 1 << 20. Reading there gives 0 bytes rather
  // than an error.
  EXPECT_EQ(file.ReadAt(back.data(), 16, 1 << 20, &reason), 0);  // past the end
  EXPECT_TRUE(file.Truncate(0, &reason)) << reason;
  EXPECT_EQ(file.ReadAt(back.data(), 16, 0, &reason), 0);
  ASSERT_TRUE(file.Close(&reason)) << reason;
  // Closing is what removes the file, so the folder is checked only after Close.
  EXPECT_TRUE(FolderIsEmpty(tmp));
  EXPECT_FALSE(xplat::File::CreateUnnamedTemp(tmp.file("missing"), &reason).IsOpen());
}

TEST(PlatformWin32, FileStampsTellReplacedAndChangedFiles) {
  TempDir tmp;
  EXPECT_FALSE(xplat::GetFileStamp(tmp.file("day.dat")).exists);
  WriteFileBytes(tmp.file("day.dat"), "first");
  const xplat::FileStamp first = xplat::GetFileStamp(tmp.file("day.dat"));
  ASSERT_TRUE(first.exists);
  EXPECT_EQ(first.size, 5u);
  EXPECT_EQ(xplat::GetFileStamp(tmp.file("day.dat")), first);

  // Made while day.dat still exists, so the two files must have different ids at the same time.
  // With equal size and content, the id is the sure way to tell them apart.
  WriteFileBytes(tmp.file("other.dat"), "first");
  std::string reason;
  ASSERT_TRUE(xplat::ReplaceFile(tmp.file("other.dat"), tmp.file("day.dat"), &reason)) << reason;
  const xplat::FileStamp replaced = xplat::GetFileStamp(tmp.file("day.dat"));
  EXPECT_NE(replaced.fileId, first.fileId);  // same size and content, another file
  EXPECT_FALSE(fs::exists(tmp.file("other.dat")));

  std::string start;
  EXPECT_TRUE(xplat::ReadFileStart(tmp.file("day.dat"), 3, &start));
  EXPECT_EQ(start, "fir");
  // Asking for more than the file holds still succeeds and gives what is there, 5 bytes for 100.
  // The output is replaced, not appended to.
  EXPECT_TRUE(xplat::ReadFileStart(tmp.file("day.dat"), 100, &start));
  EXPECT_EQ(start, "first");
  EXPECT_FALSE(xplat::ReadFileStart(tmp.file("gone.dat"), 3, &start));
  EXPECT_TRUE(xplat::RemoveFile(tmp.file("day.dat")));
  // Removing a name that is already gone counts as failure, so callers must expect false there.
  EXPECT_FALSE(xplat::RemoveFile(tmp.file("day.dat")));
}

TEST(PlatformWin32, CheckFolderGivesTheReasonAndLeavesNothing) {
  TempDir tmp;
  WriteFileBytes(tmp.file("a-file"), "x");
  ASSERT_TRUE(fs::create_directory(tmp.file("sub")));
  struct Case {
    const char* name;
    std::string path;
    const char* reason;  // null: usable
  };
  const Case cases[] = {
      {"folder", tmp.file("sub"), nullptr},
      {"trailing backslash", tmp.file("sub") + "\\", nullptr},
      {"drive", "C:", nullptr},
      {"missing", tmp.file("missing"), "No such file or directory"},
      {"missing below", tmp.file("missing\\deeper"), "No such file or directory"},
      {"a file", tmp.file("a-file"), "Not a directory"},
      {"a file with a backslash", tmp.file("a-file") + "\\", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modes must give the same answer and the same words. The reason starts empty each time,
    // so a usable folder must leave it empty.
    for (bool forWriting : {false, true}) {
      std::string reason;
      EXPECT_EQ(xplat::CheckFolder(c.path, forWriting, &reason), c.reason == nullptr);
      EXPECT_EQ(reason, c.reason == nullptr ? "" : c.reason);
    }
  }
  // The writing check made a file to learn it could, and took it away.
  EXPECT_TRUE(fs::directory_iterator(tmp.file("sub")) == fs::directory_iterator());
}

TEST(PlatformWin32, MakeAbsolutePathFromTheCurrentFolder) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the results are
  // checked. It must also be left before TempDir goes, since Windows does not remove a folder that
  // is in use as the current one.
  fs::current_path(tmp.path());
  std::string out;
  const bool relative = xplat::MakeAbsolutePath("out\\gps_A1.csv", &out);
  const std::string relativeOut = out;
  // The folder "out" was not created, so the dots have to be resolved from the text of the path
  // alone.
  const bool dotted = xplat::MakeAbsolutePath(".\\out\\..\\gps_A1.csv", &out);
  const std::string dottedOut = out;
  fs::current_path(before);
  EXPECT_TRUE(relative);
  EXPECT_EQ(relativeOut, tmp.path() + "\\out\\gps_A1.csv");
  EXPECT_TRUE(dotted);
  EXPECT_EQ(dottedOut, tmp.path() + "\\gps_A1.csv");
  EXPECT_TRUE(xplat::MakeAbsolutePath("C:\\store\\x.dat", &out));
  EXPECT_EQ(out, "C:\\store\\x.dat");
}

}  // namespace
