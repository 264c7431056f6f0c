/*
 * Builds XML by appending straight to the caller's string, which is a complete document only once
 * the open elements are ended. Start leaves its tag without the closing bracket so attributes can
 * follow; the next child, content or line end adds it through CloseStartTag, while End turns a
 * still-open tag into the short form. Attribute and Text send values through AppendXmlEscaped,
 * which checks non-ASCII bytes with AllowedSequenceLength; names and the raw variants go out
 * unchecked.
 */
#include "formats/xmlwriter.h"

#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence of a character XML allows at the
// start of text (at least 2 bytes: the caller handles ASCII), or 0.
std::size_t AllowedSequenceLength(std::string_view text) {
  // Unsigned, because where char is signed a byte such as 0xE2 would be negative and miss the
  // range tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (byte(i) & 0xC0u) == 0x80u;
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF
  }
  // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation(i)) return 0;
    cp = cp << 6 | (byte(i) & 0x3Fu);
  }
  // Rejects overlong forms (E0 80 AF decodes to 0x2F) and values past the end (F4 90 80 80 gives
  // 0x110000). Two bytes need no test, as a lead of C2 or more gives at least 0x80.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;  // surrogates are not characters
  if (cp == 0xFFFE || cp == 0xFFFF) return 0;  // excluded from XML's Char
  return length;
}

}  // namespace

void AppendXmlEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out.append("&amp;");
          break;
        case '<':
          out.append("&lt;");
          break;
        case '>':
          out.append("&gt;");
          break;
        case '"':
          out.append("&quot;");
          break;
        case '\t':
          out.append("&#9;");
          break;
        case '\n':
          out.append("&#10;");
          break;
        case '\r':
          out.append("&#13;");
          break;
        default:
          if (c < 0x20) {
            out.append(kReplacement);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = AllowedSequenceLength(text.substr(i));
    if (length == 0) {
      out.append(kReplacement);
      // Skips one byte, not the length the lead promised, so E2 82 41 becomes two replacements and
      // the "A" survives.
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

void XmlWriter::Declaration() { out_.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }

void XmlWriter::Start(std::string_view name) {
  CloseStartTag();
  out_.push_back('<');
  out_.append(name);
  stack_.emplace_back(name);
  startTagOpen_ = true;
}

// Must directly follow Start or another attribute, since the tag's state is not checked here.
void XmlWriter::Attribute(std::string_view name, std::string_view value) {
  out_.push_back(' ');
  out_.append(name);
  out_.append("=\"");
  AppendXmlEscaped(out_, value);
  out_.push_back('"');
}

void XmlWriter::AttributeRaw(std::string_view name, std::string_view value) {
  out_.push_back(' ');
  out_.append(name);
  out_.append("=\"");
  out_.append(value);
  out_.push_back('"');
}

void XmlWriter::Text(std::string_view text) {
  CloseStartTag();
  AppendXmlEscaped(out_, text);
}

void XmlWriter::Raw(std::string_view text) {
  CloseStartTag();
  out_.append(text);
}

void XmlWriter::Newline() {
  CloseStartTag();
  out_.push_back('\n');
}

void XmlWriter::End() {
  if (stack_.empty()) return;
  // An open start tag belongs to the innermost element, because starting a child closes its
  // parent's tag first.
  if (startTagOpen_) {
    out_.append("/>");
    startTagOpen_ = false;
  } else {
    out_.append("</");
    out_.append(stack_.back());
    out_.push_back('>');
  }
  stack_.pop_back();
}

// Empty text still closes the start tag, giving <a></a> rather than <a/>.
void XmlWriter::Element(std::string_view name, std::string_view text) {
  Start(name);
  Text(text);
  End();
}

void XmlWriter::ElementRaw(std::string_view name, std::string_view text) {
  Start(name);
  Raw(text);
  End();
}

void XmlWriter::EndAll() {
  while (!stack_.empty()) End();
}

void XmlWriter::CloseStartTag() {
  if (!startTagOpen_) return;
  out_.push_back('>');
  startTagOpen_ = false;
}
