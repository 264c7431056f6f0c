/*
 * Checks the escaping of text for XML and the writer that builds elements on top of a string.
 * Escaping is tested twice: a table fixes the exact output for chosen inputs, then random bytes
 * are judged by a small UTF-8 and character checker written independently of the escaper. The
 * writer tests compare whole documents, since a start tag is finished only when content or an end
 * follows it.
 */
#include "formats/xmlwriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(AppendXmlEscapedTest, Table) {
  // Inputs with a zero byte need an explicit length, or the string would stop there. Each byte of
  // a malformed sequence gives its own replacement character, so the two bytes of an overlong '<'
  // give two.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"Plain", "A1 b-2_c.3", "A1 b-2_c.3"},
      {"Markup", "<a href=\"x\">&amp;</a>", "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;"},
      {"Apostrophe", "it's", "it's"},  // attributes are always double-quoted
      {"LineEndsAndTab", "a\tb\nc\rd\r\n", "a&#9;b&#10;c&#13;d&#13;&#10;"},
      {"OtherControls", std::string("a\0b\x01\x1F\x7F", 6),
       "a" + kFffd + "b" + kFffd + kFffd + "\x7F"},
      {"TwoThreeFourByteUtf8", "\xC3\xBC \xE4\xB8\xAD \xF0\x9F\x9A\x97",
       "\xC3\xBC \xE4\xB8\xAD \xF0\x9F\x9A\x97"},
      {"C1ControlIsAllowed", "\xC2\x85", "\xC2\x85"},
      {"LastAllowedCharacters", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      {"StrayContinuation", "a\x80z", "a" + kFffd + "z"},
      {"Latin1Byte", "Wagen-\xFC", "Wagen-" + kFffd},
      {"OverlongTwoByte", "\xC0\xBC", kFffd + kFffd},  // an overlong '<'
      {"OverlongThreeByte", "\xE0\x80\xBC", kFffd + kFffd + kFffd},
      {"Surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"BeyondUnicode", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"NonCharacters", "\xEF\xBF\xBE\xEF\xBF\xBF", kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
      // A cut sequence: each of its bytes is replaced and what follows kept.
      {"CutShortThenAscii", "\xE4\xB8<", kFffd + kFffd + "&lt;"},
      {"CutAtEnd", "x\xF0\x9F\x9A", "x" + kFffd + kFffd + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already there shows that the function appends and does not overwrite.
    std::string out = "kept";
    AppendXmlEscaped(out, c.in);
    EXPECT_EQ(out, "kept" + c.out);
  }
}

// What XML 1.0 allows as character data inside a double-quoted attribute or
// an element: well-formed UTF-8 of allowed characters, no raw < & " > and no
// raw tab, CR or LF (which parsers would normalise away).
bool IsSafeCharacterData(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '<' || c == '"' || c == '>') return false;
      if (c == '&') {
        // An & passes as the start of an escape if a ; follows within 6 bytes: &quot; gives 5 and
        // &#9; gives 3.
        const std::size_t semi = s.find(';', i);
        if (semi == std::string::npos || semi - i > 6) return false;
      }
      ++i;
      continue;
    }
    // A continuation byte (0x80 to 0xBF) cannot lead and gives 0. The size test on the next line
    // keeps the reads of s[i + k] inside the string.
    int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > s.size()) return false;
    // Keeps the lead byte's payload bits: 5, 4 or 3 for lengths 2, 3 and 4.
    std::uint32_t cp = c & (0xFFu >> (length + 1));
    for (int k = 1; k < length; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3Fu);
    }
    // Indexed by length; a smaller value means an overlong form. C0 BC decodes to 0x3C, below
    // 0x80, and is refused.
    const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF) {
      return false;
    }
    i += static_cast<std::size_t>(length);
  }
  return true;
}

TEST(AppendXmlEscapedTest, AnyBytesGiveSafeCharacterData) {
  // The fixed seed repeats the same inputs, so a failing round can be run again.
  std::mt19937 random(12);
  std::uniform_int_distribution<int> length(0, 24);
  // An int range, because the standard does not allow this distribution for character types.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    std::string in(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : in) c = static_cast<char>(byte(random));
    std::string out;
    AppendXmlEscaped(out, in);
    ASSERT_TRUE(IsSafeCharacterData(out)) << "input of " << in.size() << " bytes, round " << round;
  }
}

TEST(XmlWriterTest, ElementsCloseInOrder) {
  std::string out;
  XmlWriter xml(out);
  xml.Declaration();
  xml.Start("a");
  xml.Attribute("name", "x\"<y");
  xml.AttributeRaw("n", "1.5");
  // Finishes the start tag of a, so its attributes have to be written before this.
  xml.Start("b");
  xml.End();  // no content: self-closing
  xml.Element("c", "1 < 2");
  xml.Start("d");
  xml.Newline();
  xml.ElementRaw("e", "-0.000001");
  // Only a and d are open: b was ended, and Element and ElementRaw close what they start.
  EXPECT_EQ(xml.Depth(), 2u);
  xml.EndAll();
  EXPECT_EQ(xml.Depth(), 0u);
  xml.End();  // nothing left to close: ignored
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<a name=\"x&quot;&lt;y\" n=\"1.5\"><b/><c>1 &lt; 2</c><d>\n<e>-0.000001</e></d></a>");
}

// Unlike Start followed by End, which gives <b/>, Element with empty text writes both tags.
TEST(XmlWriterTest, EmptyTextStillClosesWithAnEndTag) {
  std::string out;
  XmlWriter xml(out);
  xml.Element("name", "");
  EXPECT_EQ(out, "<name></name>");
}

}  // namespace
