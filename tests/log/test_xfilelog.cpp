/*
 * Opens real log files in temporary folders, writes lines through the narrow and wide calls, and
 * compares the bytes on disk and the echoed lines with what was written. The tests read a file
 * back by its path while the log still has it open, so they count on a line being in the file by
 * the time the write call returns. Contents pass through SplitLines and then ParseLine or
 * MessageOf, which check the layout before a message is compared. TestLog replaces the size limit
 * and the echo through virtual methods; tests of the real echo use xFileLog itself and redirect
 * descriptor 1 with StdoutCapture. A log writes its closing banner when it is destroyed, so scopes
 * and declaration order decide whether a test sees that extra line.
 */
#include "log/xfilelog.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "xlib/platform.h"
#include "xlib/xdatetime.h"
#include "xlib/xstring.h"

namespace {

namespace fs = std::filesystem;

// A log that keeps its echoed lines and whose size limit a test can lower.
class TestLog : public xFileLog {
 public:
  TestLog() : xFileLog(std::vector<std::wstring>{L"tarnwick"}) {}
  explicit TestLog(const std::vector<std::wstring>& args) : xFileLog(args) {}

  // Read through MaxFileBytes, so a test may change it while the log is open and the new value
  // applies to later writes.
  long limit = kMaxFileBytes;
  std::vector<std::string> echoed;  // written under the log's own lock

  std::string FilePath() { return WideToNarrow(CurrentFilePath()); }
  std::string Contents() { return ReadFileBytes(FilePath()); }

 protected:
  long MaxFileBytes() const override { return limit; }
  // Replaces the echo completely, so a TestLog prints nothing for these lines. A line written from
  // the base class destructor no longer reaches this override, because the derived part is already
  // gone by then.
  void EchoLine(const std::string& line) override { echoed.push_back(line); }
};

// With the default names and no instance index, the file is Report/Tarnwick_ plus the time and
// .txt below dir.
bool OpenIn(xFileLog& log, const TempDir& dir, const std::string& moduleName = "Report.exe",
            const std::wstring& appName = L"Tarnwick.exe") {
  return log.Open(NarrowToWide(dir.folder()), moduleName, appName);
}

// True when text has mask's length and a digit wherever mask has '9';
// every other character must match exactly.
bool MatchesMask(const std::string& text, const std::string& mask) {
  if (text.size() != mask.size()) return false;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '9' in the mask stands for any digit, so a mask cannot ask for a literal 9. The
    // conditional yields the failure condition: not a digit under a '9', or a different character
    // elsewhere.
    if (mask[i] == '9' ? !digit : text[i] != mask[i]) return false;
  }
  return true;
}

const char kStampMask[] = "9999-99-99 99:99:99 999";
const char kFileStampMask[] = "9999-99-99_99_99_99";

// A stored line without its CR LF: "[stamp][thread id] message".
struct ParsedLine {
  bool ok = false;
  std::string stamp;
  std::string threadId;
  std::string message;
};

ParsedLine ParseLine(const std::string& line) {
  ParsedLine parsed;
  // sizeof counts the terminating zero, so one is taken off: 23 characters for this mask.
  const std::size_t stampLength = sizeof kStampMask - 1;
  // Requires at least 25 characters, so that the compare at offset 24 below starts inside the
  // line; std::string::compare throws when its start lies past the end.
  if (line.size() < stampLength + 2 || line[0] != '[') return parsed;
  parsed.stamp = line.substr(1, stampLength);
  if (!MatchesMask(parsed.stamp, kStampMask) || line.compare(stampLength + 1, 2, "][") != 0) {
    return parsed;
  }
  // The opening bracket is at 0, the stamp at 1 to 23 and "][" at 24 and 25, so the thread id
  // starts at 26.
  std::size_t pos = stampLength + 3;
  const std::size_t digitsStart = pos;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  parsed.threadId = line.substr(digitsStart, pos - digitsStart);
  // Five digits is the least the log writes; longer ids are accepted. If the digits run to the end
  // of the line, pos equals its size and compare sees an empty text, which fails without throwing.
  if (parsed.threadId.size() < 5 || line.compare(pos, 2, "] ") != 0) return parsed;
  parsed.message = line.substr(pos + 2);
  // SplitLines cuts at CR LF pairs only, so a lone CR or LF would still be inside the message and
  // makes the line malformed here.
  parsed.ok = parsed.message.find_first_of("\r\n") == std::string::npos;
  return parsed;
}

// Empty text gives no lines. An unterminated rest comes back looking like any other line, so a
// test that cares about the last line end must check it with EndsWithCrLf.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back(text.substr(start));  // unterminated rest
  return lines;
}

// The message part of a stored line.
std::string MessageOf(const std::string& line) {
  const ParsedLine parsed = ParseLine(line);
  // A malformed line becomes a marker text instead of an empty message, so it cannot pass for an
  // empty message and the failure output shows how the line began.
  return parsed.ok ? parsed.message : "<malformed line: " + line.substr(0, 80) + ">";
}

bool EndsWithCrLf(const std::string& text) {
  return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

// Has the same layout as the stamp in a log line. Its fields have fixed widths and run from year
// to millisecond, so comparing two stamps as strings compares their times.
std::string NowStamp() {
  return WideToNarrow(xDateTime::FormatW(L"yyyy-mm-dd hh:mi:ss ms", xDateTime::Now()));
}

// Sends file descriptor 1 to a file for the life of the object.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    // Text already buffered in stdout must go out to the old target first; otherwise it would be
    // flushed into the capture file later.
    std::fflush(stdout);
    saved_ = ::dup(1);
    // A C library descriptor, which descriptor 1 is (the platform's files
    // are handles on Windows).
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    ::dup2(::fileno(file), 1);
    // Closes only the descriptor that fopen made. Descriptor 1 is a duplicate and keeps the file
    // open.
    std::fclose(file);
  }
  ~StdoutCapture() { Finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores descriptor 1 and returns what was captured. A second call, such as the destructor's
  // after an explicit one, finds saved_ at -1 and only reads the file again.
  std::string Finish() {
    if (saved_ >= 0) {
      // The C library may still hold captured text in its buffer; flushed after the switch back,
      // it would land on the real standard output and be lacking in the file.
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
    return ReadFileBytes(path_);
  }

 private:
  std::string path_;
  // Duplicate of the former descriptor 1, owned by this object until Finish closes it; -1 means
  // there is nothing left to restore.
  int saved_ = -1;
};

class XFileLogTest : public testing::Test {
 protected:
  // A member of the fixture, so it outlives a log declared in a test body, and that log closes its
  // file first.
  TempDir dir_;
};

}  // namespace

TEST_F(XFileLogTest, ClosedLogDiscardsWithoutFormatting) {
  TestLog log;
  EXPECT_FALSE(log.IsOpen());
  // %n stores the number of characters formatted so far. A count still at -1 after the call shows
  // that the format was not processed, while "abc%n" on an open log stores 3.
  int narrowCount = -1;
  int wideCount = -1;
  log.WriteLog("abc%n", &narrowCount);
  log.WriteLogW(L"abc%n", &wideCount);
  EXPECT_EQ(narrowCount, -1);
  EXPECT_EQ(wideCount, -1);
  EXPECT_TRUE(log.echoed.empty());
  EXPECT_FALSE(log.IsOpen());
  EXPECT_TRUE(log.CurrentFilePath().empty());
  EXPECT_TRUE(FilesIn(dir_.path()).empty());

  // The same calls on an open log do format: the check above can see it.
  ASSERT_TRUE(OpenIn(log, dir_));
  log.WriteLog("abc%n", &narrowCount);
  log.WriteLogW(L"abc%n", &wideCount);
  EXPECT_EQ(narrowCount, 3);
  EXPECT_EQ(wideCount, 3);
}

TEST_F(XFileLogTest, LineLayout) {
  TestLog log;
  ASSERT_TRUE(OpenIn(log, dir_));
  // The two stamps taken around the writes bracket the stamps in the file. Both bounds are
  // inclusive because all of this can happen within one millisecond.
  const std::string before = NowStamp();
  log.WriteLog("CSQLiteManager::GetSQLDb Open %s", "2019-07-10.dat");
  log.WriteLogW(L"CTraceValidQueryHandler::DoTraceValidQueryCmd, rows=%d", 42);
  const std::string after = NowStamp();

  const std::string contents = log.Contents();
  const std::vector<std::string> expectedMessages = {
      "CSQLiteManager::GetSQLDb Open 2019-07-10.dat",
      "CTraceValidQueryHandler::DoTraceValidQueryCmd, rows=42"};

  // Every line ends in exactly one CR LF; no other CR or LF is stored.
  EXPECT_TRUE(EndsWithCrLf(contents));
  const std::vector<std::string> lines = SplitLines(contents);
  ASSERT_EQ(lines.size(), expectedMessages.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(expectedMessages[i]);
    const ParsedLine parsed = ParseLine(lines[i]);
    ASSERT_TRUE(parsed.ok) << lines[i];
    EXPECT_LE(before, parsed.stamp);
    EXPECT_GE(after, parsed.stamp);
    EXPECT_EQ(std::stoul(parsed.threadId), xplat::GetCurrentThreadId());
    EXPECT_EQ(parsed.message, expectedMessages[i]);
  }
  // Each line is stored and echoed exactly as built.
  ASSERT_EQ(log.echoed.size(), 2u);
  // The echoed lines carry their own CR LF, so joining them must give the file byte for byte.
  EXPECT_EQ(log.echoed[0] + log.echoed[1], contents);
}

TEST_F(XFileLogTest, ThreadIdIsPaddedToFiveDigits) {
  TestLog log;
  ASSERT_TRUE(OpenIn(log, dir_));
  log.WriteLog("x");
  const ParsedLine parsed = ParseLine(SplitLines(log.Contents()).at(0));
  ASSERT_TRUE(parsed.ok);
  const std::string& digits = parsed.threadId;
  const std::string unpadded = std::to_string(xplat::GetCurrentThreadId());
  // An id of 42 is expected as 00042, and an id of 123456 stays as it is. ParseLine accepts any
  // run of five or more digits, so only this exact comparison would notice surplus zeros.
  const std::string expected =
      unpadded.size() >= 5 ? unpadded : std::string(5 - unpadded.size(), '0') + unpadded;
  EXPECT_EQ(digits, expected);
}

namespace {

struct LengthCase {
  const char* name;
  bool wide;
  std::size_t prefixChars;  // written through the format before the argument
  std::size_t argumentChars;
  // The limit applies to the formatted message alone, without the stamp and thread id. One prefix
  // character plus 10240 argument characters make 10241, so the last argument character is dropped
  // and 10240 are stored.
  std::size_t storedChars;
};

const LengthCase kLengthCases[] = {
    {"narrow_exactly_limit", false, 0, 10240, 10240},
    {"narrow_one_over", false, 0, 10241, 10240},
    {"narrow_far_over", false, 0, 30000, 10240},
    {"narrow_format_text_counts", false, 1, 10240, 10240},
    {"wide_exactly_limit", true, 0, 10240, 10240},
    {"wide_one_over", true, 0, 10241, 10240},
    {"wide_far_over", true, 0, 30000, 10240},
    {"wide_format_text_counts", true, 1, 10240, 10240},
};

}  // namespace

TEST_F(XFileLogTest, LongMessagesKeepTheirFirst10240Characters) {
  for (const LengthCase& c : kLengthCases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    TempDir dir;
    ASSERT_TRUE(OpenIn(log, dir));
    // The characters differ along the text so a kept tail would show.
    std::string argument;
    for (std::size_t i = 0; i < c.argumentChars; ++i)
      argument.push_back(static_cast<char>('a' + i % 26));
    const std::string prefix(c.prefixChars, '>');
    if (c.wide) {
      const std::wstring wideArgument(argument.begin(), argument.end());
      // %ls means a wide string on every platform, whereas a plain %s in a wide format is read
      // differently by the Windows and the POSIX C libraries.
      const std::wstring format = std::wstring(prefix.begin(), prefix.end()) + L"%ls";
      log.WriteLogW(format.c_str(), wideArgument.c_str());
    } else {
      const std::string format = prefix + "%s";
      log.WriteLog(format.c_str(), argument.c_str());
    }
    const std::vector<std::string> lines = SplitLines(log.Contents());
    ASSERT_EQ(lines.size(), 1u);
    const std::string message = MessageOf(lines[0]);
    EXPECT_EQ(message.size(), c.storedChars);
    EXPECT_EQ(message, (prefix + argument).substr(0, c.storedChars));
  }
}

// The wide call stores a single blank for an empty message and the narrow call stores nothing, so
// the wide line ends in two blanks. The test pins this difference down.
TEST_F(XFileLogTest, EmptyMessageWideGetsOneBlankMore) {
  TestLog log;
  ASSERT_TRUE(OpenIn(log, dir_));
  log.WriteLog("%s", "");
  log.WriteLogW(L"%ls", L"");
  const std::vector<std::string> lines = SplitLines(log.Contents());
  ASSERT_EQ(lines.size(), 2u);
  // The line ends with the thread id's bracket and its blank.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "] ");
  EXPECT_EQ(MessageOf(lines[0]), "");
  EXPECT_EQ(MessageOf(lines[1]), " ");
}

TEST_F(XFileLogTest, PercentSignsEchoExactlyAsStored) {
  // The real echo, to standard output.
  const char* const kMessages[] = {"%s", "100%", "%d%%n%", "GetSQLDb Open %n%s.dat"};
  std::string stored;
  std::string printed;
  {
    // A plain xFileLog, because TestLog's EchoLine would keep the lines from reaching standard
    // output.
    xFileLog log(std::vector<std::wstring>{L"tarnwick"});
    ASSERT_TRUE(OpenIn(log, dir_));
    // Declared after the log and so destroyed before it: descriptor 1 is back in place before the
    // closing banner is echoed.
    StdoutCapture capture(dir_.file("stdout.txt"));
    for (const char* message : kMessages) log.WriteLog("%s", message);
    printed = capture.Finish();
    // Read while the log is still open, as the captured output was, so neither side holds the
    // closing banner and the two can be compared whole.
    stored = ReadFileBytes(WideToNarrow(log.CurrentFilePath()));
  }
  EXPECT_EQ(printed, stored);
  const std::vector<std::string> lines = SplitLines(stored);
  ASSERT_EQ(lines.size(), std::size(kMessages));
  // If a finished line were used as a format again, sequences such as %d, %% and %n would be
  // altered or acted on. They must come back unchanged.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(MessageOf(lines[i]), kMessages[i]);
}

TEST_F(XFileLogTest, EchoGoesToTheChosenStreamAndNeverToStandardOutput) {
  struct Case {
    const char* name;
    bool toFile;  // else null: no echo at all
  };
  for (const Case c : {Case{"another stream", true}, Case{"no stream", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::FILE* echo = c.toFile ? std::fopen(dir.file("echo.txt").c_str(), "wb") : nullptr;
    ASSERT_TRUE(!c.toFile || echo != nullptr);
    std::string path;
    {
      // Declared before the log, so the log is destroyed first and its banner is written while
      // standard output is still captured. An echo of the banner to the wrong stream would show up
      // too.
      StdoutCapture capture(dir.file("stdout.txt"));
      xFileLog log(std::vector<std::wstring>{L"tarnwick"});
      log.SetEchoStream(echo);
      ASSERT_TRUE(OpenIn(log, dir));
      log.WriteLog("first %d%%", 1);
      log.WriteLogW(L"second");
      path = WideToNarrow(log.CurrentFilePath());
    }  // the closing banner is echoed too
    const std::string stored = ReadFileBytes(path);
    EXPECT_EQ(ReadFileBytes(dir.file("stdout.txt")), "");
    const std::vector<std::string> lines = SplitLines(stored);
    // The two messages and the closing banner.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(MessageOf(lines[0]), "first 1%");
    if (echo != nullptr) {
      // The stream belongs to the test, and closing it flushes its buffer before the file is read.
      // The log that used it is already gone at this point.
      std::fclose(echo);
      EXPECT_EQ(ReadFileBytes(dir.file("echo.txt")), stored);
    }
  }
}

TEST_F(XFileLogTest, FileNameAndFolder) {
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    std::string moduleName;
    std::wstring appName;
    std::string folder;
    std::string fileStem;  // before "_" and the time
  };
  const Case cases[] = {
      {"no_index", {L"tarnwick"}, "Report.exe", L"Tarnwick.exe", "Report", "Tarnwick"},
      {"index_2",
       {L"tarnwick", L"/instanceindex=2"},
       "Report.exe",
       L"Tarnwick.exe",
       "Report_2",
       "Tarnwick"},
      {"no_extensions", {L"tarnwick"}, "Report", L"Tarnwick", "Report", "Tarnwick"},
      {"last_dot_only", {L"tarnwick"}, "a.b.exe", L"c.d.exe", "a.b", "c.d"},
#ifndef _WIN32  // Windows drops a trailing blank from a name: no folder " " can exist
      {"empty_module_is_a_blank", {L"tarnwick"}, "", L"Tarnwick.exe", " ", "Tarnwick"},
#endif
  };
  // Completes the stem to a mask such as Tarnwick_9999-99-99_99_99_99.txt. Stems in the table must
  // not contain a 9, which the mask would take for any digit.
  const std::string fileMask = std::string("_") + kFileStampMask + ".txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestLog log(c.args);
    ASSERT_TRUE(OpenIn(log, dir, c.moduleName, c.appName));
    const fs::path path(log.FilePath());
    // The folder comes from the module name, with _ and the index added when there is one, and the
    // file from the application name. Both lose only their last extension: a.b.exe gives a.b.
    EXPECT_EQ(path.parent_path(), fs::path(dir.path()) / c.folder);
    EXPECT_TRUE(MatchesMask(path.filename().string(), c.fileStem + fileMask)) << path.filename();
    EXPECT_TRUE(fs::is_regular_file(path));
  }
}

TEST_F(XFileLogTest, OpenDoesNotReuseAnExistingName) {
  // Occupy the names of the next few seconds, as a file opened earlier in the
  // same second would.
  const std::string folder = dir_.file("Report");
  ASSERT_TRUE(fs::create_directory(folder));
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> occupied;
  // Covers the time between reading the clock and opening the log. The log must open within these
  // ten seconds, or it would find a free name and get no suffix.
  for (int second = 0; second < 10; ++second) {
    const std::string stamp = WideToNarrow(
        xDateTime::FormatW(L"yyyy-mm-dd_hh_mi_ss", xDateTime::FromCalendarTime(now + second)));
    occupied.push_back(folder + "/Tarnwick_" + stamp + ".txt");
    WriteFileBytes(occupied.back(), "earlier lines\r\n");
  }

  TestLog log;
  ASSERT_TRUE(OpenIn(log, dir_));
  log.WriteLog("new line");
  const std::string path = log.FilePath();
  // The first free variant of the current second's name.
  EXPECT_TRUE(MatchesMask(fs::path(path).filename().string(),
                          std::string("Tarnwick_") + kFileStampMask + "_1.txt"))
      << path;
  for (const std::string& earlier : occupied) {
    EXPECT_NE(path, earlier);
    // The occupied files must keep their bytes: neither emptied nor appended to.
    EXPECT_EQ(ReadFileBytes(earlier), "earlier lines\r\n");
  }
}

TEST_F(XFileLogTest, ReplacedPastTheLimit) {
  TestLog log;
  ASSERT_TRUE(OpenIn(log, dir_));
  log.WriteLog("line 1 of 3");
  const std::string firstPath = log.FilePath();
  // The messages differ in one digit, and the stamp and this thread's id keep their width, so each
  // of the three lines has this size.
  const long lineBytes = static_cast<long>(log.Contents().size());
  // Two lines of equal length end exactly at the limit: still the same file.
  log.limit = 2 * lineBytes;
  log.WriteLog("line 2 of 3");
  EXPECT_EQ(log.FilePath(), firstPath);
  EXPECT_EQ(static_cast<long>(log.Contents().size()), log.limit);

  // The third crosses it: it stays in the old file; a new, empty one follows,
  // under another name even within the same second.
  log.WriteLog("line 3 of 3");
  ASSERT_TRUE(log.IsOpen());
  const std::string secondPath = log.FilePath();
  EXPECT_NE(secondPath, firstPath);
  EXPECT_TRUE(fs::is_regular_file(secondPath));
  // Replacement happens right after the write that crosses the limit, not at the next write, so
  // the new file already exists and is empty.
  EXPECT_EQ(ReadFileBytes(secondPath), "");
  EXPECT_EQ(fs::path(secondPath).parent_path(), fs::path(firstPath).parent_path());

  log.WriteLog("line 4");
  std::vector<std::string> oldMessages;
  for (const std::string& line : SplitLines(ReadFileBytes(firstPath))) {
    oldMessages.push_back(MessageOf(line));
  }
  // Exactly these three: a file that is replaced for its size gets no closing banner.
  EXPECT_EQ(oldMessages, (std::vector<std::string>{"line 1 of 3", "line 2 of 3", "line 3 of 3"}));
  const std::vector<std::string> newLines = SplitLines(log.Contents());
  ASSERT_EQ(newLines.size(), 1u);
  EXPECT_EQ(MessageOf(newLines[0]), "line 4");
  // One echo for each of the four calls; changing files neither repeats nor drops one.
  EXPECT_EQ(log.echoed.size(), 4u);
}

#ifndef _WIN32  // a folder holding an open file can be removed only on Linux
TEST_F(XFileLogTest, FailedReplacementClosesForGood) {
  TestLog log;
  ASSERT_TRUE(OpenIn(log, dir_));
  // Any line is longer than one byte, so the next write already calls for a new file.
  log.limit = 1;
  // The folder becomes a regular file: no file can be made under it.
  const std::string folder = dir_.file("Report");
  const std::string firstPath = log.FilePath();
  // The log still holds its file open. On Linux the name goes away but the descriptor stays
  // usable, so the next write succeeds and only the replacement fails.
  fs::remove_all(folder);
  WriteFileBytes(folder, "not a folder");

  log.WriteLog("crosses the limit");
  EXPECT_FALSE(log.IsOpen());
  EXPECT_TRUE(log.CurrentFilePath().empty());
  // The line that crossed the limit was still echoed, although no new file could be made after it.
  ASSERT_EQ(log.echoed.size(), 1u);

  // Even with the folder back, no second attempt is made.
  fs::remove(folder);
  fs::create_directory(folder);
  log.WriteLog("discarded");
  log.WriteLogW(L"discarded");
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.echoed.size(), 1u);
  EXPECT_TRUE(FilesIn(folder).empty());
}
#endif  // _WIN32

TEST_F(XFileLogTest, OpenUnderARegularFileFails) {
  WriteFileBytes(dir_.file("blocker"), "x");
  TestLog log;
  // The base folder given is a regular file with a separator after it, so the log's own folder
  // cannot be created below it.
  EXPECT_FALSE(log.Open(NarrowToWide(dir_.file("blocker") + "/"), "Report.exe", L"Tarnwick.exe"));
  EXPECT_FALSE(log.IsOpen());
  log.WriteLog("discarded");
  EXPECT_TRUE(log.echoed.empty());
}

TEST_F(XFileLogTest, ClosingBanner) {
  struct Case {
    const char* name;
    std::wstring appName;
    std::string banner;
  };
  const Case cases[] = {
      {"empty_app_name", L"", "---------------Application [] Ends----------------"},
      {"app_name", L"Tarnwick.exe",
       "---------------Application [Tarnwick.exe] Ends----------------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path;
    {
      auto log = std::make_unique<TestLog>();
      ASSERT_TRUE(OpenIn(*log, dir, "Report.exe", c.appName));
      log->WriteLog("last message");
      // The path is saved now because the log is destroyed at the end of this block, which is also
      // what writes the banner.
      path = log->FilePath();
    }
    const std::vector<std::string> lines = SplitLines(ReadFileBytes(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(MessageOf(lines[0]), "last message");
    // The banner shows the application name with its extension, unlike the file name, and an empty
    // name leaves empty brackets.
    EXPECT_EQ(MessageOf(lines[1]), c.banner);
  }
}

// A lone argument is taken for the program path and not scanned, yet with two or more the scan
// includes the first one. The first argument containing the lower-case option ends the scan, even
// where it is embedded: x/instanceindex=5 gives 0 and the 7 after it is not reached. Leading
// digits count, so 12abc gives 12, while negative, unreadable or too large values give 0.
TEST(XFileLogInstanceIndex, ReadFromArguments) {
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    int index;
  };
  const Case cases[] = {
      {"no_arguments", {}, 0},
      {"program_path_only", {L"tarnwick"}, 0},
      {"only_argument_is_program_path", {L"/instanceindex=6"}, 0},
      {"three", {L"tarnwick", L"/instanceindex=3"}, 3},
      {"negative", {L"tarnwick", L"/instanceindex=-2"}, 0},
      {"not_a_number", {L"tarnwick", L"/instanceindex=abc"}, 0},
      {"digits_then_text", {L"tarnwick", L"/instanceindex=12abc"}, 12},
      {"too_large", {L"tarnwick", L"/instanceindex=99999999999"}, 0},
      {"embedded_ends_scan", {L"tarnwick", L"x/instanceindex=5", L"/instanceindex=7"}, 0},
      {"first_one_counts", {L"tarnwick", L"/instanceindex=4", L"/instanceindex=9"}, 4},
      {"after_other_arguments", {L"tarnwick", L"/other", L"/instanceindex=8"}, 8},
      {"program_path_is_scanned", {L"/instanceindex=6", L"/other"}, 6},
      {"other_case_ignored", {L"tarnwick", L"/InstanceIndex=3"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xFileLog::ReadInstanceIndex(c.args), c.index);
    EXPECT_EQ(xFileLog(c.args).GetInstanceIndex(), c.index);
  }
}

TEST_F(XFileLogTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  TestLog log;
  ASSERT_TRUE(OpenIn(log, dir_));

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; log is shared by
    // reference and outlives the join.
    writers.emplace_back([&log, t] {
      // Each writer has its own letter and length: 100, 137, 174 and 211 characters. Text mixed in
      // from another writer, or a line cut short, would therefore show.
      const std::string padding(100 + 37 * t, static_cast<char>('A' + t));
      for (int n = 0; n < kLinesEach; ++n) {
        // Alternates between the two calls so that narrow and wide writes also compete with each
        // other.
        if (n % 2 == 0) {
          log.WriteLog("writer %d line %d %s", t, n, padding.c_str());
        } else {
          const std::wstring widePadding(padding.begin(), padding.end());
          log.WriteLogW(L"writer %d line %d %ls", t, n, widePadding.c_str());
        }
      }
    });
  }
  // Joining comes before any reading: echoed is read below without the log's lock.
  for (std::thread& writer : writers) writer.join();

  const std::string contents = log.Contents();
  const std::vector<std::string> lines = SplitLines(contents);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::map<int, int> nextLine;
  std::map<int, std::string> threadIdOf;
  for (const std::string& line : lines) {
    const ParsedLine parsed = ParseLine(line);
    ASSERT_TRUE(parsed.ok) << line.substr(0, 200);
    int writer = -1;
    int number = -1;
    int paddingStart = 0;
    // %n is not counted in the result, hence 2 rather than 3. The blank before it skips the
    // separator, so paddingStart is the offset of the first padding letter.
    ASSERT_EQ(std::sscanf(parsed.message.c_str(), "writer %d line %d %n", &writer, &number,
                          &paddingStart),
              2)
        << parsed.message.substr(0, 200);
    ASSERT_TRUE(writer >= 0 && writer < kThreads) << writer;
    // A new map entry starts at 0, so each writer's lines must appear as 0, 1, 2 and so on, in the
    // order it wrote them. The order between writers is left open.
    EXPECT_EQ(number, nextLine[writer]++);
    EXPECT_EQ(parsed.message.substr(static_cast<std::size_t>(paddingStart)),
              std::string(100 + 37 * writer, static_cast<char>('A' + writer)));
    // One thread id per writer, the same on every one of its lines.
    const auto it = threadIdOf.emplace(writer, parsed.threadId).first;
    EXPECT_EQ(it->second, parsed.threadId);
  }
  // The map is keyed by writer, so this counts writers, not distinct ids. A thread that starts
  // after another has ended may be given the same id.
  EXPECT_EQ(threadIdOf.size(), static_cast<std::size_t>(kThreads));
  std::string echoedAll;
  for (const std::string& line : log.echoed) echoedAll += line;
  // Equality here also demands the same order: storing and echoing a line must happen as one step,
  // or two writers could appear in one order in the file and in another in the echo.
  EXPECT_EQ(echoedAll, contents);
}
