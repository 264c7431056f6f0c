#include "formats/exportfolder.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "formats/runfiles.h"

namespace {

constexpr std::string_view kNoteStart = ".tarnwick-";
constexpr std::string_view kNoteEnding = ".switch";
constexpr std::size_t kTagChars = 8;
// The note's first line; then one line per file: temporary name, a tab,
// final name. Names only: a file name holds no tab or line end (the track
// files' names have control characters replaced), and the folder is the
// note's own.
constexpr std::string_view kNoteHeader = "tarnwick switch 2\n";
// The longest line a run writes: two names of at most 255 characters of up
// to four bytes each, a tab and a line end. Every line names a file of the
// folder that no other line names (its temporary file, or once renamed its
// final one), so a note of a run is at most this much per entry of the
// folder: a larger one is refused unread.
constexpr std::uint64_t kMostBytesPerLine = 2 * 255 * 4 + 2;

// A plain name within the folder: the note is read back from a folder
// others may write to, so it may rename nothing outside it.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:\t\r\n") == std::string_view::npos;
}

// The name of a path inside folder; empty when it is not directly inside.
std::string NameIn(const std::string& folder, const std::string& path) {
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return {};
  std::string name = path.substr(folder.size());
  return IsPlainName(name) ? name : std::string();
}

bool AreTagChars(std::string_view text) {
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The tag of a note's name; empty for any other name.
std::string TagOfNote(std::string_view name) {
  if (name.size() != kNoteStart.size() + kTagChars + kNoteEnding.size() ||
      name.substr(0, kNoteStart.size()) != kNoteStart ||
      name.substr(name.size() - kNoteEnding.size()) != kNoteEnding) {
    return {};
  }
  const std::string_view tag = name.substr(kNoteStart.size(), kTagChars);
  return AreTagChars(tag) ? std::string(tag) : std::string();
}

// Text from a file others may have written, fit for a message: bytes that
// are no printable ASCII as \xNN, and cut short.
std::string Shown(std::string_view text) {
  constexpr std::size_t kMostShown = 120;
  std::string shown;
  for (unsigned char c : text.substr(0, kMostShown)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(kHex[c >> 4]);
      shown.push_back(kHex[c & 15]);
    }
  }
  if (text.size() > kMostShown) shown += "...";
  return shown;
}

const char* WhatItIs(xplat::FileCheck check) {
  switch (check) {
    case xplat::FileCheck::kOwn:
    case xplat::FileCheck::kMissing:
      break;
    case xplat::FileCheck::kLink:
      return "a symbolic link";
    case xplat::FileCheck::kNotRegular:
      return "not a regular file";
    case xplat::FileCheck::kForeign:
      return "another user's";
    case xplat::FileCheck::kTooLarge:
      return "larger than a note of a run can be";
  }
  return "not to be read";
}

// Puts the files of one pair of a killed run's note in place, when it is a
// pair the run itself would have made; false when a file it names is still
// to be put in place and could not be.
bool FinishLine(const std::string& folder, const std::string& note, const std::string& tag,
                std::string_view line, FolderWarnings* warnings) {
  const std::size_t tab = line.find('\t');
  const std::string_view temp = line.substr(0, tab);
  const std::string_view target = tab == std::string_view::npos ? "" : line.substr(tab + 1);
  // Its own temporary name, to a name a run writes: a note planted in a
  // shared folder can make a run rename nothing else.
  if (!IsPlainName(temp) || !IsPlainName(target) ||
      xplat::ReplacementTag(std::string(temp)) != tag || !IsRunOutputName(std::string(target))) {
    warnings->push_back("ignored in " + note + ": " + Shown(line));
    return true;
  }
  const std::string from = folder + std::string(temp);
  const xplat::FileCheck check = xplat::CheckOwnFile(from);
  if (check == xplat::FileCheck::kMissing) return true;  // put in place before the kill
  if (check != xplat::FileCheck::kOwn) {
    warnings->push_back("ignored " + from + ": " + WhatItIs(check));
    return true;
  }
  std::string reason;
  if (xplat::ReplaceFile(from, folder + std::string(target), &reason, false)) return true;
  warnings->push_back("cannot put " + from + " in place: " + reason);
  return false;
}

// Completes a killed run's note; false when it is left as it is (not this
// user's, not a note of this program, or a file it names could not be put
// in place), and with it every file of its run.
bool FinishNote(const std::string& folder, const std::string& name, const std::string& tag,
                std::uint64_t maxBytes, FolderWarnings* warnings) {
  const std::string note = folder + name;
  std::string text;
  const xplat::FileCheck check = xplat::ReadOwnFile(note, maxBytes, &text);
  if (check == xplat::FileCheck::kMissing) return true;
  if (check != xplat::FileCheck::kOwn) {
    warnings->push_back("ignored " + note + ": " + WhatItIs(check));
    return false;
  }
  if (text.compare(0, kNoteHeader.size(), kNoteHeader) != 0) {
    warnings->push_back("ignored " + note + ": not a note of this program");
    return false;
  }
  bool complete = true;
  std::size_t at = kNoteHeader.size();
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // A note is made whole before it takes its name: an unended line is no
    // line of it.
    if (end == std::string::npos) break;
    complete =
        FinishLine(folder, note, tag, std::string_view(text).substr(at, end - at), warnings) &&
        complete;
    at = end + 1;
  }
  // The note goes last, once the renames are on disk.
  xplat::SyncFolder(folder);
  if (!complete) return false;
  xplat::RemoveFile(note);
  xplat::SyncFolder(folder);
  return true;
}

// Under the folder's lock, where no live run has a note: finishes every
// note killed runs left, the oldest first. The tags of the notes left as
// they are: their runs' files stay.
std::set<std::string> FinishLeftSwitches(const std::string& folder, FolderWarnings* warnings) {
  std::vector<std::string> names;
  if (!xplat::ListFolder(folder, &names)) return {};
  const std::uint64_t maxBytes = kNoteHeader.size() + names.size() * kMostBytesPerLine;
  struct LeftNote {
    std::int64_t modifiedNs;
    std::string name;
    std::string tag;
  };
  std::vector<LeftNote> notes;
  for (std::string& name : names) {
    std::string tag = TagOfNote(name);
    if (tag.empty()) continue;
    const std::int64_t modified = xplat::GetFileStamp(folder + name).modifiedNs;
    notes.push_back({modified, std::move(name), std::move(tag)});
  }
  std::sort(notes.begin(), notes.end(), [](const LeftNote& a, const LeftNote& b) {
    return std::tie(a.modifiedNs, a.name) < std::tie(b.modifiedNs, b.name);
  });
  std::set<std::string> left;
  for (const LeftNote& note : notes) {
    if (!FinishNote(folder, note.name, note.tag, maxBytes, warnings)) left.insert(note.tag);
  }
  return left;
}

// Writes the note whole under a temporary name, flushed, and gives it its
// name (the folder flushed too), so a note is either all there or absent.
bool WriteNote(const std::string& folder, const std::string& note, const xplat::RunMark& mark,
               const std::vector<PendingFile>& files, std::string* reason) {
  std::string text(kNoteHeader);
  for (const PendingFile& file : files) {
    const std::string temp = NameIn(folder, file.tempPath);
    const std::string target = NameIn(folder, file.finalPath);
    // The next run would not act on any other pair.
    if (temp.empty() || target.empty() || !IsRunOutputName(target)) {
      if (reason != nullptr) *reason = "not a file a run puts in its folder: " + file.finalPath;
      return false;
    }
    text.append(temp).append("\t").append(target).append("\n");
  }
  std::string tempPath;
  xplat::File file = xplat::CreateReplacementFile(note, mark, &tempPath, reason);
  if (!file.IsOpen()) return false;
  bool ok = file.Write(text.data(), text.size(), reason) == text.size() && file.FlushToDisk(reason);
  ok = file.Close(ok ? reason : nullptr) && ok;
  ok = ok && xplat::ReplaceFile(tempPath, note, reason, true);
  if (!ok) xplat::RemoveFile(tempPath);
  return ok;
}

}  // namespace

std::string SwitchNotePath(const std::string& exportFolder, const std::string& tag) {
  return exportFolder + std::string(kNoteStart) + tag + std::string(kNoteEnding);
}

void TidyExportFolder(const std::string& exportFolder, const std::function<bool()>& stop,
                      FolderWarnings* warnings) {
  xplat::File lock = xplat::LockFolder(exportFolder, stop, nullptr);
  if (!lock.IsOpen()) return;
  // The notes first: the files they name are killed runs' too.
  const std::set<std::string> left = FinishLeftSwitches(exportFolder, warnings);
  xplat::RemoveAbandonedFiles(exportFolder, left);
  xplat::UnlockFolder(std::move(lock), exportFolder);
}

bool FolderSwitch::Begin(const std::string& exportFolder, const xplat::RunMark& mark,
                         const std::vector<PendingFile>& files, const std::function<bool()>& stop,
                         FolderWarnings* warnings, std::string* failedFile, std::string* reason) {
  End();
  folder_ = exportFolder;
  *failedFile = folder_;
  lock_ = xplat::LockFolder(folder_, stop, reason);
  if (!lock_.IsOpen()) return false;
  FinishLeftSwitches(folder_, warnings);
  note_ = SwitchNotePath(folder_, mark.Tag());
  *failedFile = note_;
  if (!WriteNote(folder_, note_, mark, files, reason)) {
    End();
    return false;
  }
  failedFile->clear();
  noted_ = true;
  return true;
}

void FolderSwitch::End() {
  if (!lock_.IsOpen()) return;
  if (noted_) {
    // The renames reach the disk before the note that would finish them
    // goes.
    xplat::SyncFolder(folder_);
    xplat::RemoveFile(note_);
    xplat::SyncFolder(folder_);
    noted_ = false;
  }
  xplat::UnlockFolder(std::move(lock_), folder_);
}

bool WriteReplacementFile(const std::string& path, const xplat::RunMark& mark,
                          const std::function<bool(xplat::File& file, const std::string& tempPath,
                                                   std::string* reason)>& write,
                          std::string* tempPath, std::string* reason) {
  xplat::File file = xplat::CreateReplacementFile(path, mark, tempPath, reason);
  if (!file.IsOpen()) return false;
  bool ok = write(file, *tempPath, reason);
  if (ok) file.StartWriteBack();
  ok = file.Close(ok ? reason : nullptr) && ok;
  if (!ok) {
    xplat::RemoveFile(*tempPath);
    tempPath->clear();
  }
  return ok;
}

void PreparedFile::Drop() {
  if (!tempPath.empty()) xplat::RemoveFile(tempPath);
  tempPath.clear();
}

bool PreparedFile::Commit(std::string* reason) {
  if (tempPath.empty()) return false;
  const bool ok = xplat::ReplaceFile(tempPath, path, reason, false);
  if (!ok) xplat::RemoveFile(tempPath);
  tempPath.clear();
  return ok;
}
