#include "formats/exportfolder.h"

#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kNoteName = ".tarnwick-switch";
constexpr std::string_view kLockName = ".tarnwick-switch.lock";
// The note's first line; then one line per file: temporary name, a tab,
// final name. Names only: a file name holds no tab or line end (the track
// files' names have control characters replaced), and the folder is the
// note's own.
constexpr std::string_view kNoteHeader = "tarnwick switch 1\n";

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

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

// Puts the files of a killed run's note in place: those still under their
// temporary names; the others it had renamed itself. The note goes last,
// once the renames are on disk.
void FinishLeftSwitch(const std::string& folder) {
  const std::string note = SwitchNotePath(folder);
  const xplat::FileStamp stamp = xplat::GetFileStamp(note);
  if (!stamp.exists) return;
  std::string text;
  if (!xplat::ReadFileStart(note, static_cast<std::size_t>(stamp.size), &text)) return;
  if (text.compare(0, kNoteHeader.size(), kNoteHeader) == 0) {
    std::size_t at = kNoteHeader.size();
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      // A note is made whole before it takes its name: an unended line is
      // no line of it.
      if (end == std::string::npos) break;
      const std::string_view line(text.data() + at, end - at);
      at = end + 1;
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      const std::string_view temp = line.substr(0, tab);
      const std::string_view target = line.substr(tab + 1);
      if (!IsPlainName(temp) || !IsPlainName(target) || !EndsWith(temp, ".tmp")) continue;
      const std::string from = folder + std::string(temp);
      if (xplat::PathIsFile(from)) {
        xplat::ReplaceFile(from, folder + std::string(target), nullptr, false);
      }
    }
  }
  xplat::SyncFolder(folder);
  xplat::RemoveFile(note);
  xplat::SyncFolder(folder);
}

// Writes the note whole under a temporary name, flushed, and gives it its
// name (the folder flushed too), so a note is either all there or absent.
bool WriteNote(const std::string& folder, const xplat::RunMark& mark,
               const std::vector<PendingFile>& files, std::string* reason) {
  std::string text(kNoteHeader);
  for (const PendingFile& file : files) {
    const std::string temp = NameIn(folder, file.tempPath);
    const std::string target = NameIn(folder, file.finalPath);
    if (temp.empty() || target.empty()) {
      if (reason != nullptr) *reason = "not a file of the export folder: " + file.finalPath;
      return false;
    }
    text.append(temp).append("\t").append(target).append("\n");
  }
  const std::string note = SwitchNotePath(folder);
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

std::string SwitchNotePath(const std::string& exportFolder) {
  return exportFolder + std::string(kNoteName);
}

std::string FolderLockPath(const std::string& exportFolder) {
  return exportFolder + std::string(kLockName);
}

void TidyExportFolder(const std::string& exportFolder) {
  const std::string lockPath = FolderLockPath(exportFolder);
  xplat::File lock = xplat::LockFolder(lockPath, nullptr);
  if (!lock.IsOpen()) return;
  // The note first: the files it names are a killed run's too.
  FinishLeftSwitch(exportFolder);
  xplat::RemoveAbandonedFiles(exportFolder);
  xplat::UnlockFolder(std::move(lock), lockPath);
}

bool FolderSwitch::Begin(const std::string& exportFolder, const xplat::RunMark& mark,
                         const std::vector<PendingFile>& files, std::string* failedFile,
                         std::string* reason) {
  End();
  folder_ = exportFolder;
  *failedFile = FolderLockPath(folder_);
  lock_ = xplat::LockFolder(*failedFile, reason);
  if (!lock_.IsOpen()) return false;
  FinishLeftSwitch(folder_);
  *failedFile = SwitchNotePath(folder_);
  if (!WriteNote(folder_, mark, files, reason)) {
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
    xplat::RemoveFile(SwitchNotePath(folder_));
    xplat::SyncFolder(folder_);
    noted_ = false;
  }
  xplat::UnlockFolder(std::move(lock_), FolderLockPath(folder_));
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
