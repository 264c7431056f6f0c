// Fuzz target: xDateTime::FormatW (and its narrow twin) with any field values
// and patterns read from the input.
//
// Two kinds of pattern:
// - free: any characters, 16-bit and larger ones included. Checked: no crash
//   or undefined behaviour; a pattern holding no token comes back unchanged;
//   no replacement makes the text shorter.
// - built: tokens with a separator between each two, so the expected text
//   can be put together token by token (the first "mm" after the first "hh"
//   is the minute).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "xlib/xdatetime.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_datetime: %s\n", what);
    __builtin_trap();
  }
}

const wchar_t* const kTokens[] = {L"yyyy", L"mm", L"dd", L"hh", L"mi", L"ss", L"ms"};
// No letter of a token, so no token can form across a separator.
const wchar_t* const kSeparators[] = {L"-", L":",      L" ",  L".",  L"/",
                                      L"T", L"\u5e74", L"%%", L"%n", L""};

template <class String>
bool HasToken(const String& text) {
  for (const char* token : {"yyyy", "mm", "dd", "hh", "mi", "ss", "ms"}) {
    if (text.find(String(token, token + std::char_traits<char>::length(token))) != String::npos) {
      return true;
    }
  }
  return false;
}

// Printable in any locale: code units above 0x7E as \u{...}.
std::string Escaped(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char code[24];
      std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(c));
      out += code;
    }
  }
  return out;
}

std::wstring Number(int value, int width) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%0*d", width, value);
  return text;
}

SYSTEMTIME ConsumeFields(FuzzedDataProvider& in) {
  SYSTEMTIME st;
  st.wYear = in.ConsumeIntegral<std::uint16_t>();
  st.wMonth = in.ConsumeIntegral<std::uint16_t>();
  st.wDayOfWeek = in.ConsumeIntegral<std::uint16_t>();
  st.wDay = in.ConsumeIntegral<std::uint16_t>();
  st.wHour = in.ConsumeIntegral<std::uint16_t>();
  st.wMinute = in.ConsumeIntegral<std::uint16_t>();
  st.wSecond = in.ConsumeIntegral<std::uint16_t>();
  st.wMilliseconds = in.ConsumeIntegral<std::uint16_t>();
  return st;
}

void FreePattern(FuzzedDataProvider& in, const xDateTime& value) {
  std::wstring pattern;
  std::string narrow;
  while (in.remaining_bytes() > 0 && pattern.size() < 512) {
    const std::uint8_t b = in.ConsumeIntegral<std::uint8_t>();
    narrow.push_back(static_cast<char>(b));
    // Mostly the letters of the tokens, now and then any code unit at all.
    if (b < 0xF0) {
      pattern.push_back(static_cast<wchar_t>(b));
    } else {
      pattern.push_back(static_cast<wchar_t>(in.ConsumeIntegral<std::uint32_t>() & 0x7FFFFFFF));
    }
  }
  const std::wstring text = xDateTime::FormatW(pattern, value);
  if (!HasToken(pattern)) Check(text == pattern, "a pattern without tokens changed");
  Check(text.size() >= pattern.size(), "a replacement made the text shorter");

  // The narrow form goes through the code-page conversion both ways; bytes
  // that are not valid text must not break it. (Empty text converts to one
  // blank, so only non-empty text is compared.)
  const std::string narrowText = xDateTime::Format(narrow, value);
  bool ascii = true;
  for (char c : narrow) ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '\0';
  if (ascii && !narrow.empty() && !HasToken(narrow))
    Check(narrowText == narrow, "a narrow pattern without tokens changed");
}

void BuiltPattern(FuzzedDataProvider& in, const xDateTime& value) {
  std::wstring pattern, expected;
  bool seenHour = false, minuteTaken = false;
  for (int piece = 0; piece < 24 && in.remaining_bytes() > 0; ++piece) {
    const std::size_t t = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTokens) - 1);
    pattern += kTokens[t];
    switch (t) {
      case 0:
        expected += Number(value.GetYear(), 4);
        break;
      case 1:
        expected += Number(seenHour && !minuteTaken ? value.GetMinute() : value.GetMonth(), 2);
        if (seenHour) minuteTaken = true;
        break;
      case 2:
        expected += Number(value.GetDay(), 2);
        break;
      case 3:
        expected += Number(value.GetHour(), 2);
        seenHour = true;
        break;
      case 4:
        expected += Number(value.GetMinute(), 2);
        break;
      case 5:
        expected += Number(value.GetSecond(), 2);
        break;
      default:
        expected += Number(value.GetMilliseconds(), 3);
        break;
    }
    // Never empty between two tokens.
    const std::size_t s = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSeparators) - 2);
    pattern += kSeparators[s];
    expected += kSeparators[s];
  }
  const std::wstring text = xDateTime::FormatW(pattern, value);
  if (text != expected) {
    std::fprintf(stderr, "pattern:  %s\nexpected: %s\nactual:   %s\n", Escaped(pattern).c_str(),
                 Escaped(expected).c_str(), Escaped(text).c_str());
  }
  Check(text == expected, "built pattern");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const xDateTime value(ConsumeFields(in));
  // The fixed pattern's fast path must agree with the general one.
  Check(value.ToWideString() == xDateTime::FormatW(L"yyyy-mm-dd hh:mm:ss", value), "ToWideString");
  Check(value.ToString() == xDateTime::Format("yyyy-mm-dd hh:mm:ss", value), "ToString");
  if (in.ConsumeBool()) {
    BuiltPattern(in, value);
  } else {
    FreePattern(in, value);
  }
  return 0;
}
