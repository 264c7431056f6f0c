// A small streaming XML writer: appends to a string, keeps the stack of open
// elements so they close in order, and escapes every attribute value and text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Makes any byte sequence safe as XML 1.0 character data, for attribute values
// and text alike (the output is UTF-8):
// - & < > " become &amp; &lt; &gt; &quot;
// - tab, LF and CR become &#9; &#10; &#13;, so a parser's line-end and
//   attribute normalisation gives them back unchanged;
// - well-formed UTF-8 of any other character XML allows is copied;
// - what XML 1.0 cannot carry at all, not even as a reference, becomes U+FFFD
//   (the replacement character): the other C0 control characters, U+FFFE and
//   U+FFFF, and each byte that does not belong to a well-formed UTF-8 sequence
//   (a stray continuation byte, an overlong form, a surrogate, a code point
//   above U+10FFFF, a sequence cut short) — one U+FFFD per such byte.
// The result is well-formed whatever the input; a text that is valid UTF-8
// without those control characters reads back exactly.
void AppendXmlEscaped(std::string& out, std::string_view text);

class XmlWriter {
 public:
  explicit XmlWriter(std::string& out) : out_(out) {}
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;

  // The XML declaration (UTF-8) and a line end.
  void Declaration();
  // Opens an element. Attributes may follow until content or the end is
  // written. Names are the writer's own constants and are written as given.
  void Start(std::string_view name);
  void Attribute(std::string_view name, std::string_view value);
  // An attribute whose value the caller has made safe (a number it formatted).
  void AttributeRaw(std::string_view name, std::string_view value);
  // Escaped text content.
  void Text(std::string_view text);
  // Content the caller has made safe: digits, signs, points, blanks, commas.
  void Raw(std::string_view text);
  // A line end between elements, for people reading the file.
  void Newline();
  // Closes the innermost open element ("/>" when it got no content).
  void End();
  // Start, Text, End.
  void Element(std::string_view name, std::string_view text);
  void ElementRaw(std::string_view name, std::string_view text);
  // Closes every open element.
  void EndAll();

  std::size_t Depth() const { return stack_.size(); }

 private:
  void CloseStartTag();

  std::string& out_;
  std::vector<std::string> stack_;
  bool startTagOpen_ = false;
};
