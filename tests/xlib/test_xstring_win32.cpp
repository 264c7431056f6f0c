// Text, path and file-system utilities with the Windows rules: the backslash
// separates, "/" works like it in file tests, a path with a colon is absolute
// and one without is taken from the executable's folder, a bare drive is its
// root, and narrow text is UTF-8 whatever the ANSI code page.
#include "xlib/xstring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "xlib/platform.h"

namespace {

namespace fs = std::filesystem;

std::wstring W(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Changes the current folder for one test and goes back afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& path) : old_(fs::current_path()) { fs::current_path(path); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

// ---------------------------------------------------------------- conversions

TEST(ConversionsWin32, Utf8BothWaysWhateverTheCodePage) {
  struct Case {
    const char* name;
    std::string narrow;
    std::wstring wide;
  };
  // The same in code page 1252 and 936 (LC_ALL=zh_CN.UTF-8 under Wine):
  // narrow text no longer depends on it.
  const Case cases[] = {
      {"ascii", "2019-07-10.dat", L"2019-07-10.dat"},
      {"umlaut", "M\xC3\xBCller", L"M\u00FCller"},
      {"euro sign", "\xE2\x82\xAC", L"\u20AC"},
      {"folder name", "\xE8\xBD\xA6\xE9\x98\x9F", L"\u8F66\u961F"},  // 车队
      {"Hangul, in neither code page",
       "A\xEA\xB0\x80"
       "B",
       L"A\uAC00B"},
      {"beyond the BMP", "\xF0\x9F\x9A\x97", L"\U0001F697"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NarrowToWide(c.narrow), c.wide);
    EXPECT_EQ(WideToNarrow(c.wide), c.narrow);
  }
}

TEST(ConversionsWin32, BadBytesBecomeTheReplacementCharacter) {
  EXPECT_EQ(NarrowToWide("A\xFF"
                         "B"),
            L"A\uFFFDB");
  EXPECT_EQ(WideToNarrow(L""), " ");
  EXPECT_EQ(NarrowToWide(""), L" ");
}

// ---------------------------------------------------------------------- paths

TEST(PathsWin32, GetFolderPartEndsAtTheLastBackslash) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"C:\\a\\b.exe", "C:\\a\\"},
      {"C:\\a\\b\\", "C:\\a\\b\\"},
      {"b.exe", "b.exe"},
      {"C:b.exe", "C:b.exe"},
      {"\\\\server\\share\\x.exe", "\\\\server\\share\\"},
      {"a/b.exe", "a/b.exe"},  // "/" is not looked for here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetFolderPart(W(c.path)), W(c.want));
  }
  EXPECT_EQ(ReplaceExtension(L"C:\\a.b\\c", L""), L"C:\\a");
}

TEST(ModulePathWin32, IsTheRunningExecutableInAFolderWithABackslash) {
  const std::wstring path = xApplication::Instance().GetModulePath();
  EXPECT_EQ(fs::path(path).filename(), L"xlib_test_xstring_win32.exe");
  EXPECT_EQ(path[1], L':');
  const std::wstring folder = xApplication::Instance().GetModuleFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), L'\\');
  EXPECT_EQ(folder + L"xlib_test_xstring_win32.exe", path);
}

class FileSystemWin32 : public testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(FileSystemWin32, FileExistsTakesForwardSlashesAsBackslashes) {
  ASSERT_TRUE(fs::create_directory(tmp_.file("day")));
  WriteFileBytes(tmp_.file("day\\2020-02-25.dat"), "x");
  EXPECT_TRUE(FileExists(tmp_.file("day\\2020-02-25.dat")));
  EXPECT_TRUE(FileExists(tmp_.path() + "/day/2020-02-25.dat"));
  EXPECT_FALSE(FileExists(tmp_.file("day")));  // a folder is not a file
  EXPECT_FALSE(FileExists(tmp_.file("day\\2020-02-2?.dat")));
  EXPECT_FALSE(FileExists(tmp_.file("day\\*")));
}

TEST_F(FileSystemWin32, FileExistsLooksForBareNamesInTheModuleFolder) {
  ScopedCwd cwd(tmp_.path());
  EXPECT_TRUE(FileExists("xlib_test_xstring_win32.exe"));
  WriteFileBytes(tmp_.file("only-in-cwd.dat"), "x");
  EXPECT_FALSE(FileExists("only-in-cwd.dat"));
  EXPECT_TRUE(FileExists(".\\only-in-cwd.dat"));  // has a separator: taken as given
  EXPECT_TRUE(FileExists("./only-in-cwd.dat"));   // so has this one, once "/" is "\"
}

TEST_F(FileSystemWin32, DirectoryExistsWithDrivesAndModuleRelativePaths) {
  ASSERT_TRUE(fs::create_directory(tmp_.file("sub")));
  WriteFileBytes(tmp_.file("file"), "x");
  ScopedCwd cwd(tmp_.path());  // not the module folder
  std::wstring module = xApplication::Instance().GetModuleFolder();
  module.pop_back();
  const std::wstring moduleName = fs::path(module).filename().wstring();
  struct Case {
    const char* name;
    std::wstring path;
    bool want;
  };
  const Case cases[] = {
      {"folder", W(tmp_.file("sub")), true},
      {"trailing backslash", W(tmp_.file("sub") + "\\"), true},
      {"file", W(tmp_.file("file")), false},
      {"missing", W(tmp_.file("missing")), false},
      {"bare drive", L"C:", true},
      {"drive root", L"C:\\", true},
      {"drive that is not there", L"Q:", false},
      {"no colon: beside the executable, not in the current folder", L"sub", false},
      {"no colon, reaching the module folder", L"..\\" + moduleName, true},
      {"module folder itself", L".", true},
      {"empty", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DirectoryExists(c.path), c.want);
  }
}

TEST_F(FileSystemWin32, CreateDirectoriesFromTheDriveInwards) {
  const std::wstring deep = W(tmp_.file("a\\b\\c"));
  EXPECT_TRUE(CreateDirectories(deep));
  EXPECT_TRUE(fs::is_directory(tmp_.file("a\\b\\c")));
  EXPECT_TRUE(CreateDirectories(deep));  // exists: true, nothing made
  EXPECT_TRUE(CreateDirectories(deep + L"\\"));
  EXPECT_TRUE(CreateDirectories(L"C:\\"));
  EXPECT_TRUE(CreateDirectories(W(tmp_.file("x\\y\\"))));
  EXPECT_TRUE(fs::is_directory(tmp_.file("x\\y")));

  // Outermost first; at the first that cannot be made it stops, keeping the
  // folders made before it.
  WriteFileBytes(tmp_.file("blocker"), "x");
  EXPECT_FALSE(CreateDirectories(W(tmp_.file("n1\\n2\\blocker-is-not-here\\<bad>\\n3"))));
  EXPECT_TRUE(fs::is_directory(tmp_.file("n1\\n2\\blocker-is-not-here")));
  EXPECT_FALSE(fs::exists(tmp_.file("n1\\n2\\blocker-is-not-here\\<bad>")));
  EXPECT_FALSE(CreateDirectories(W(tmp_.file("blocker\\sub"))));
}

TEST_F(FileSystemWin32, CreateDirectoriesOfARelativePathCreatesInTheCurrentFolder) {
  ScopedCwd cwd(tmp_.path());
  EXPECT_TRUE(CreateDirectories(L"r1\\r2"));
  EXPECT_TRUE(fs::is_directory(tmp_.file("r1\\r2")));
}

}  // namespace
