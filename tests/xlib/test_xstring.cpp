// Text, path and file-system utilities, with their Linux adaptations.
#include "xlib/xstring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "xlib/platform.h"

namespace {

// Switches LC_CTYPE for one test and puts the previous one back.
class ScopedCtype {
 public:
  // Calling setlocale with a null name only asks for the current locale. A failed switch returns
  // null and leaves the locale as it was, so ok_ turns false and the destructor merely sets the
  // same locale again.
  explicit ScopedCtype(const char* name) {
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    // The name is copied because a later setlocale call may overwrite the string that old points
    // to.
    old_ = old != nullptr ? old : "C";
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ScopedCtype() { std::setlocale(LC_CTYPE, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper. The scope object is also declared in the test body itself and so
// keeps the locale until the test ends.
#define REQUIRE_UTF8(scope)     \
  ScopedCtype scope("C.UTF-8"); \
  if (!scope.ok()) GTEST_SKIP() << "no C.UTF-8 locale on this machine"

// Changes the current folder for one test and goes back afterwards.
class ScopedCwd {
 public:
  // old_ is filled in the initialiser list, before the body changes the folder. The current folder
  // belongs to the whole process, so without the way back later tests would start in the wrong
  // place.
  explicit ScopedCwd(const std::string& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedCwd() {
    // The error_code overload reports failure without throwing. An exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

// Widens one char at a time without decoding, so it is right for ASCII only: the two UTF-8 bytes
// of an umlaut would become two wide characters.
std::wstring W(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Asks the system directly instead of using DirectoryExists, so checks on created folders do not
// lean on the library under test. A relative path here counts from the current folder.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------- conversions

TEST(Conversions, EmptyInputGivesOneBlank) {
  // Empty text turns into one blank, not into empty text, so a caller cannot test a converted
  // string with empty() to learn whether the input was empty.
  EXPECT_EQ(WideToNarrow(L""), " ");
  EXPECT_EQ(NarrowToWide(""), L" ");
}

#ifndef _WIN32  // narrow text in the locale's encoding; Windows: test_xstring_win32.cpp
// One text in both forms.
struct TextPair {
  const char* name;
  std::string narrow;
  std::wstring wide;
};

TEST(Conversions, Utf8RoundTripOfNonAsciiText) {
  REQUIRE_UTF8(utf8);
  // Literals are split where the next character is a hex digit: "\xAC" followed directly by A
  // would be read as one longer escape. Worked example: E4 BA AC carries the bits 0100 111010
  // 101100, which is U+4EAC.
  const TextPair cases[] = {
      {"plate",
       "\xE4\xBA\xAC"
       "A\xC2\xB7"
       "12345",
       L"\u4EACA\u00B712345"},                      // 京A·12345
      {"umlaut", "M\xC3\xBCller", L"M\u00FCller"},  // Müller
      {"ascii", "2019-07-10.dat", L"2019-07-10.dat"},
      {"astral", "\xF0\x9F\x9A\x97", L"\U0001F697"},
  };
  for (const TextPair& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NarrowToWide(c.narrow), c.wide);
    EXPECT_EQ(WideToNarrow(c.wide), c.narrow);
    EXPECT_EQ(WideToNarrow(NarrowToWide(c.narrow)), c.narrow);
  }
}

TEST(Conversions, InvalidBytesBecomeReplacementCharacters) {
  REQUIRE_UTF8(utf8);
  // The number of replacement characters depends on the kind of damage. FE FF gives two, one for
  // each byte, while the cut sequence E4 BA gives a single one. After a lone C3 the following y is
  // kept, not swallowed as its tail.
  const TextPair cases[] = {
      {"lone 0xff",
       "a\xFF"
       "b",
       L"a\uFFFDb"},
      {"two bad bytes", "\xFE\xFF", L"\uFFFD\uFFFD"},
      {"lead byte without tail",
       "x\xC3"
       "y",
       L"x\uFFFDy"},
      {"cut at the end", "ab\xE4\xBA", L"ab\uFFFD"},
  };
  for (const TextPair& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this direction is compared, since a replacement character no longer tells which bytes
    // it came from.
    EXPECT_EQ(NarrowToWide(c.narrow), c.wide);
  }
}

TEST(Conversions, UnrepresentableWideCharactersBecomeQuestionMarks) {
  // The "C" locale exists on every system, hence an assertion here and not a skip. The counts
  // differ by direction: the umlaut is one wide character and gives one question mark, but its two
  // bytes C3 BC give two replacement characters.
  ScopedCtype ascii("C");
  ASSERT_TRUE(ascii.ok());
  EXPECT_EQ(WideToNarrow(L"M\u00FCller"), "M?ller");
  EXPECT_EQ(NarrowToWide("M\xC3\xBCller"), L"M\uFFFD\uFFFDller");
}
#endif  // _WIN32

TEST(Conversions, TextIsTakenUpToItsFirstNul) {
  // The explicit length 5 puts the NUL and "cd" into the string. Without it the constructor itself
  // would stop at the NUL and the conversion would have nothing to cut.
  EXPECT_EQ(NarrowToWide(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(WideToNarrow(std::wstring(L"ab\0cd", 5)), "ab");
}

// ----------------------------------------------------------------- formatting

TEST(FormatString, DayFileNameAndEmptyFormats) {
  EXPECT_EQ(FormatString("%04d-%02d-%02d.dat", 2019, 7, 10), "2019-07-10.dat");
  EXPECT_EQ(FormatString("%s_%d", "gps", 5), "gps_5");
  // A null format is accepted and gives empty text. Unlike the conversions above, formatting
  // returns truly empty text, not a blank.
  EXPECT_EQ(FormatString(nullptr), "");
  EXPECT_EQ(FormatString("%s", ""), "");
}

TEST(FormatString, NumbersIgnoreTheLocaleDecimalMark) {
  EXPECT_EQ(FormatString("%.6f", 116.397128), "116.397128");
}

TEST(FormatString, LongResultsComeBackWhole) {
  // The lengths surround 1024, counted with and without the terminator. The brackets below add
  // two, so 1021 becomes 1023 and 1022 becomes 1024, and both calls cross the edge at different
  // rows.
  for (std::size_t length : {1021u, 1022u, 1023u, 1024u, 1025u, 5000u, 100000u}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'x');
    EXPECT_EQ(FormatString("%s", text.c_str()), text);
    EXPECT_EQ(FormatString("<%s>", text.c_str()), "<" + text + ">");
  }
  // Here the length comes from the field width, not from an argument: 4999 zeros and the digit 7
  // make 5000 characters.
  EXPECT_EQ(FormatString("%05000d", 7), std::string(4999, '0') + "7");
}

TEST(FormatStringW, WindowsMeaningOfPercentS) {
  struct Case {
    const char* name;
    // The calls are made while the table is built, because each row passes different argument
    // types and a loop could not do that. The loop below only compares.
    std::wstring got;
    std::wstring want;
  };
  const Case cases[] = {
      {"%s is wide", FormatStringW(L"%s_%d", L"Report", 2), L"Report_2"},
      {"%ls stays wide", FormatStringW(L"%ls|", L"abc"), L"abc|"},
      {"%hs is narrow", FormatStringW(L"%hs|", "abc"), L"abc|"},
      {"%S is narrow", FormatStringW(L"%S|", "abc"), L"abc|"},
      {"%c is wide", FormatStringW(L"%c%c", L'o', L'k'), L"ok"},
      {"width and flags", FormatStringW(L"[%-6s][%6s]", L"ab", L"cd"), L"[ab    ][    cd]"},
      {"precision with star", FormatStringW(L"%.*s", 2, L"abcdef"), L"ab"},
#ifndef _WIN32  // the Windows printf family has no positional arguments
      {"positional", FormatStringW(L"%2$s %1$s", L"world", L"hello"), L"hello world"},
#endif
      {"percent sign", FormatStringW(L"100%% %s", L"done"), L"100% done"},
      {"numbers", FormatStringW(L"%04d-%02d %03d %05u", 2020, 3, 7, 12u), L"2020-03 007 00012"},
      {"null format", FormatStringW(nullptr), L""},
      {"empty result", FormatStringW(L"%s", L""), L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FormatStringW, AdaptWideFormatLeavesPlainFormatsAlone) {
  // The preset text shows whether the function writes to its output. On false it must not, so a
  // caller has to go on with the original format and not read out.
  std::wstring out = L"untouched";
  EXPECT_FALSE(AdaptWideFormat(L"%04d-%02d %ls %lc %%s", &out));
  EXPECT_EQ(out, L"untouched");
  // Traced: %s becomes %ls, %-3c becomes %-3lc with its flag and width kept, and %hs and %S both
  // become %s. The last %%s is a literal percent sign followed by an s, so it stays.
  ASSERT_TRUE(AdaptWideFormat(L"a%sb%-3cc%hsd%Se%%s", &out));
  EXPECT_EQ(out, L"a%lsb%-3lcc%sd%se%%s");
}

TEST(FormatStringW, LongResultsComeBackWhole) {
  for (std::size_t length : {1021u, 1022u, 1023u, 1024u, 1025u, 5000u, 100000u}) {
    SCOPED_TRACE(length);
    const std::wstring text(length, L'y');
    EXPECT_EQ(FormatStringW(L"%s", text.c_str()), text);
    EXPECT_EQ(FormatStringW(L"<%ls>", text.c_str()), L"<" + text + L">");
  }
  EXPECT_EQ(FormatStringW(L"%05000d", 7), std::wstring(4999, L'0') + L"7");
}

#ifndef _WIN32  // needs a UTF-8 locale
TEST(FormatStringW, FormattingErrorsGiveEmptyTextAndKeepErrno) {
  REQUIRE_UTF8(utf8);
  const std::wstring longText(5000, L'z');
  // EDOM is a marker. A failed character conversion sets errno to EILSEQ, so finding EDOM after
  // both calls shows that the caller's value was put back.
  errno = EDOM;
  // A narrow argument that is not valid UTF-8 cannot be converted.
  EXPECT_EQ(FormatStringW(L"%hs", "\xFF"), L"");
  // The same error behind a long text: the growing buffers must stop too.
  EXPECT_EQ(FormatStringW(L"%ls%hs", longText.c_str(), "\xFF"), L"");
  EXPECT_EQ(errno, EDOM);
}
#endif  // _WIN32

// ---------------------------------------------------------------- replacement

TEST(ReplaceAll, Table) {
  struct Case {
    const char* name;
    std::string text, search, replacement, want;
  };
  // Inserted text is not searched again: replacing "a" by "aa" in "aaa" ends at six letters, where
  // a rescan would go on for ever. Matches are taken from the left, so "aa" in "aaa" is found once
  // and the last letter remains.
  const Case cases[] = {
      {"percent doubled once", "100%", "%", "%%", "100%%"},
      {"all percents", "%a%b%", "%", "%%", "%%a%%b%%"},
      {"not found", "abc", "x", "y", "abc"},
      {"replacement contains search", "aaa", "a", "aa", "aaaaaa"},
      {"non-overlapping from the left", "aaa", "aa", "b", "ba"},
      {"to empty", "abab", "ab", "", ""},
      {"longer search", "yyyy-mm", "yyyy", "2020", "2020-mm"},
      {"empty text", "", "a", "b", ""},
      {"search equals text", "abc", "abc", "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceAll(c.text, c.search, c.replacement), c.want);
    EXPECT_EQ(ReplaceAllW(W(c.text), W(c.search), W(c.replacement)), W(c.want));
  }
}

// ---------------------------------------------------------------------- paths

#ifndef _WIN32  // "/" separates; Windows: test_xstring_win32.cpp
TEST(Paths, GetFolderPart) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The separator stays on the result. A path without one comes back whole and not empty, so
  // "b.exe" as a result does not mean a folder of that name.
  const Case cases[] = {
      {"/a/b.exe", "/a/"},
      {"b.exe", "b.exe"},
      {"/", "/"},
      {"a/b/", "a/b/"},
      {"", ""},
      // A backslash is an ordinary file-name character on Linux.
      {"C:\\a\\b.exe", "C:\\a\\b.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetFolderPart(W(c.path)), W(c.want));
  }
}
#endif  // _WIN32

TEST(Paths, ReplaceExtension) {
  struct Case {
    const char* path;
    const char* ending;
    const char* want;
  };
  // The text is cut at its last dot and the ending is appended as given, so the ending must bring
  // its own dot. With no dot nothing is cut: "noext" and ".txt" give "noext.txt".
  const Case cases[] = {
      {"/a.b/c", "", "/a"},  // the last dot need not be in the last element
      {"/x/log.txt", ".bak", "/x/log.bak"},
      {"noext", ".txt", "noext.txt"},
      {"a.b.c", "", "a.b"},
      {"", ".x", ".x"},
      {"dir/.hidden", "_1.txt", "dir/_1.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReplaceExtension(W(c.path), W(c.ending)), W(c.want));
  }
}

#ifndef _WIN32  // /proc/self/exe; Windows: test_xstring_win32.cpp
TEST(ModulePath, IsTheRunningExecutable) {
  const std::wstring path = xApplication::Instance().GetModulePath();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(path, W(exe));
  const std::wstring folder = xApplication::Instance().GetModuleFolder();
  // Stops the test here, because back() on an empty string is undefined.
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), L'/');
  EXPECT_EQ(folder, GetFolderPart(path));
  EXPECT_EQ(&xApplication::Instance(), &xApplication::Instance());
}
#endif  // _WIN32

TEST(ModulePath, ManyThreadsFillingAtOnceAgree) {
  // A new object is used because the shared instance may already hold its path from an earlier
  // test. Only an unfilled one lets the threads meet in the first fill.
  xApplication fresh;
  // Sized before the threads start, so each writes its own element and nothing is moved. The index
  // is captured by value, as the loop goes on changing it.
  std::vector<std::wstring> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&fresh, &seen, i] { seen[i] = fresh.GetModulePath(); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::wstring& s : seen) EXPECT_EQ(s, xApplication::Instance().GetModulePath());
}

class FileSystem : public testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test has its own TempDir. A
  // ScopedCwd local to a test is destroyed before this member, so the process has left the folder
  // by then.
  TempDir tmp_;
  std::wstring Wp(const std::string& p) { return W(p); }  // temp paths are ASCII
};

TEST_F(FileSystem, FileExists) {
  WriteFileBytes(tmp_.file("track.csv"), "x");
  ASSERT_TRUE(std::filesystem::create_directory(tmp_.file("folder")));
  EXPECT_TRUE(FileExists(tmp_.file("track.csv")));
  EXPECT_FALSE(FileExists(tmp_.file("folder")));  // a folder is not a file
  EXPECT_FALSE(FileExists(tmp_.file("folder") + "/"));
  EXPECT_FALSE(FileExists(tmp_.file("missing.csv")));
  EXPECT_FALSE(FileExists(tmp_.path()));
  EXPECT_FALSE(FileExists(""));  // the module folder itself
}

TEST_F(FileSystem, FileExistsLooksForBareNamesInTheModuleFolder) {
  const std::wstring modulePath = xApplication::Instance().GetModulePath();
  const std::string exeName = std::filesystem::path(modulePath).filename().string();
  // Leaving the module folder makes the two places distinguishable; otherwise a lookup in the
  // current folder would pass as well.
  ScopedCwd cwd(tmp_.path());  // not the module folder
  EXPECT_TRUE(FileExists(exeName));
  WriteFileBytes(tmp_.file("only-in-cwd.dat"), "x");
  EXPECT_FALSE(FileExists("only-in-cwd.dat"));
  EXPECT_TRUE(FileExists("./only-in-cwd.dat"));  // has a separator: taken as given
}

#ifndef _WIN32  // the backslash separates on Windows: test_xstring_win32.cpp
TEST_F(FileSystem, BackslashIsAnOrdinaryCharacter) {
  WriteFileBytes(tmp_.file("a\\b.dat"), "x");
  EXPECT_TRUE(FileExists(tmp_.file("a\\b.dat")));
  // With folder "a" holding c.dat, the last check would find the file if the backslash were
  // treated as a separator.
  ASSERT_TRUE(std::filesystem::create_directory(tmp_.file("a")));
  WriteFileBytes(tmp_.file("a/c.dat"), "x");
  EXPECT_FALSE(FileExists(tmp_.file("a\\c.dat")));
}
#endif  // _WIN32

TEST_F(FileSystem, DirectoryExists) {
  WriteFileBytes(tmp_.file("file"), "x");
  ASSERT_TRUE(std::filesystem::create_directory(tmp_.file("sub")));
  struct Case {
    const char* name;
    std::wstring path;
    bool want;
  };
  // A trailing separator does not change an answer, neither for a folder nor for a file. Empty
  // text is false, although "." in the next test names the module folder and is true.
  const Case cases[] = {
      {"folder", Wp(tmp_.file("sub")), true},
      {"folder with trailing separator", Wp(tmp_.file("sub") + "/"), true},
      {"temp root", Wp(tmp_.path()), true},
      {"temp root with separator", Wp(tmp_.folder()), true},
      {"root", L"/", true},
      {"empty", L"", false},
      {"file", Wp(tmp_.file("file")), false},
      {"file with trailing separator", Wp(tmp_.file("file") + "/"), false},
      {"missing", Wp(tmp_.file("missing")), false},
      {"missing with trailing separator", Wp(tmp_.file("missing") + "/"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DirectoryExists(c.path), c.want);
  }
}

TEST_F(FileSystem, DirectoryExistsTakesRelativePathsFromTheModuleFolder) {
  ASSERT_TRUE(std::filesystem::create_directory(tmp_.file("only-in-cwd")));
  ScopedCwd cwd(tmp_.path());
  EXPECT_FALSE(DirectoryExists(L"only-in-cwd"));
  // The module folder's own name, reached from inside it.
  std::wstring folder = xApplication::Instance().GetModuleFolder();
  // The trailing separator must go first, since filename() of a path ending in one is empty.
  folder.pop_back();
  const std::wstring name = std::filesystem::path(folder).filename().wstring();
  EXPECT_TRUE(DirectoryExists(L"../" + name));
  EXPECT_TRUE(DirectoryExists(L"../" + name + L"/"));
  EXPECT_TRUE(DirectoryExists(L"."));
}

TEST_F(FileSystem, CreateDirIsRelativeToTheCurrentFolder) {
  ScopedCwd cwd(tmp_.path());
  EXPECT_TRUE(CreateDir(L"rel"));
  EXPECT_TRUE(IsDir(tmp_.file("rel")));
  // False means that this call made nothing, even if the folder is there. CreateDir also makes one
  // level only, so a missing parent fails. CreateDirectories differs in both points.
  EXPECT_FALSE(CreateDir(L"rel"));  // exists already
  EXPECT_FALSE(CreateDir(L"missing/child"));
  EXPECT_FALSE(CreateDir(L""));
}

#ifndef _WIN32  // "/" separates; Windows: test_xstring_win32.cpp
TEST_F(FileSystem, CreateDirectoriesMakesEveryMissingFolder) {
  const std::string deep = tmp_.file("a/b/c");
  EXPECT_TRUE(CreateDirectories(Wp(deep)));
  EXPECT_TRUE(IsDir(tmp_.file("a")));
  EXPECT_TRUE(IsDir(tmp_.file("a/b")));
  EXPECT_TRUE(IsDir(deep));
  // Existing: true, nothing made.
  EXPECT_TRUE(CreateDirectories(Wp(deep)));
  EXPECT_TRUE(CreateDirectories(Wp(tmp_.path())));
  EXPECT_TRUE(CreateDirectories(L"/"));
  // A trailing separator gives the same answer.
  EXPECT_TRUE(CreateDirectories(Wp(tmp_.file("x/y/"))));
  EXPECT_TRUE(IsDir(tmp_.file("x/y")));
}

TEST_F(FileSystem, CreateDirectoriesStopsAtTheFirstFolderItCannotMake) {
  WriteFileBytes(tmp_.file("file"), "x");
  EXPECT_FALSE(CreateDirectories(Wp(tmp_.file("file/sub"))));
  // The path exists but is a file, so existence alone does not count as success.
  EXPECT_FALSE(CreateDirectories(Wp(tmp_.file("file"))));
  EXPECT_FALSE(IsDir(tmp_.file("file")));

  // Outermost first: n1 and n2 are made before the over-long name fails, and
  // stay; nothing below the failure is attempted.
  const std::string tooLong(300, 'L');
  // 300 characters exceed the 255-byte limit for one name on the usual Linux file systems. This
  // failure does not depend on access rights, so it also happens when the tests run as root.
  EXPECT_FALSE(CreateDirectories(Wp(tmp_.file("n1/n2/" + tooLong + "/n3"))));
  EXPECT_TRUE(IsDir(tmp_.file("n1")));
  EXPECT_TRUE(IsDir(tmp_.file("n1/n2")));
  // A directory iterator equal to the default one is at its end, so n2 is empty.
  EXPECT_EQ(std::filesystem::directory_iterator(tmp_.file("n1/n2")),
            std::filesystem::directory_iterator());
}

TEST_F(FileSystem, CreateDirectoriesOfARelativePathCreatesInTheCurrentFolder) {
  // Existence is asked beside the executable, but creation happens in the
  // current folder.
  ScopedCwd cwd(tmp_.path());
  // The names must be absent beside the executable, because a folder found there would count as
  // existing and would not be made here.
  EXPECT_TRUE(CreateDirectories(L"r1/r2"));
  EXPECT_TRUE(IsDir(tmp_.file("r1/r2")));
}
#endif  // _WIN32

}  // namespace
