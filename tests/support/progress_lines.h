// Progress lines ("yyyy-mm-dd hh:mm:ss  message") without their time stamps,
// for tests of the export run, tarnwick-cli and the dialog. Header only: the
// dialog's Qt Test programs use it without the GoogleTest support library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The message of one progress line; nothing when the line does not begin
// with a local date and time followed by two blanks.
inline std::optional<std::string> ProgressMessage(std::string_view line) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd  ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  return std::string(line.substr(kShape.size()));
}

// The messages of the progress lines in a program's output, in order. Lines
// without a stamp are skipped (compare with LineCount to refuse them).
inline std::vector<std::string> ProgressMessages(std::string_view output) {
  std::vector<std::string> messages;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A program's text output on Windows ends its lines in CR LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto message = ProgressMessage(line)) messages.push_back(*message);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
  }
  return messages;
}

// Number of lines in output, a last line without its line end included.
inline std::size_t LineCount(std::string_view output) {
  std::size_t lines = 0;
  for (std::size_t start = 0; start < output.size(); ++lines) {
    const std::size_t end = output.find('\n', start);
    start = end == std::string_view::npos ? output.size() : end + 1;
  }
  return lines;
}
