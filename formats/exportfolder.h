// What runs writing into one export folder share: the folder's lock, and a
// note of the files a run is putting in place, so that a run killed while
// it switches to its new files has its switch finished by the next run
// instead of leaving some devices with new files and others with earlier
// ones.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "xlib/platform.h"

// A finished file under its temporary name and the name it is to take.
struct PendingFile {
  std::string tempPath;
  std::string finalPath;
};

// The note of a run's switch under way, named after the run's mark
// (".tarnwick-<tag>.switch" inside the export folder, which ends in a
// separator): each run's own, so no file another user leaves in a shared
// folder stands where a run's note must go.
std::string SwitchNotePath(const std::string& exportFolder, const std::string& tag);

// What a run found in its folder and left alone (a note of another user, a
// line no run of this program writes), one message each.
using FolderWarnings = std::vector<std::string>;

// For a run about to write: under the folder's lock, finishes the switches
// killed runs of this user left, then removes the files of runs that were
// killed, this user's only and none a note still names (one pass over the
// folder, whatever the number of devices). Does nothing in a folder that
// cannot be locked (one that is not there: the run's first file then says
// why) or when stop() turns true while it waits for another run's switch.
void TidyExportFolder(const std::string& exportFolder, const std::function<bool()>& stop,
                      FolderWarnings* warnings);

// One run putting its files in place. Begin waits for the folder's lock
// (a run switching at the same time finishes first; stop() is asked while
// it waits), finishes a killed run's switch, and notes the run's files on
// disk; the run then renames them one by one and calls End, which removes
// the note and gives the lock up. Killed in between, the run leaves its
// note, and the next run of the same user into the folder puts the rest of
// its files in place before anything else.
class FolderSwitch {
 public:
  FolderSwitch() = default;
  ~FolderSwitch() { End(); }
  FolderSwitch(const FolderSwitch&) = delete;
  FolderSwitch& operator=(const FolderSwitch&) = delete;

  // False, with the OS's reason and the file it concerns, when the lock or
  // the note could not be had; nothing is renamed then.
  bool Begin(const std::string& exportFolder, const xplat::RunMark& mark,
             const std::vector<PendingFile>& files, const std::function<bool()>& stop,
             FolderWarnings* warnings, std::string* failedFile, std::string* reason);
  void End();

 private:
  std::string folder_;
  std::string note_;
  xplat::File lock_;
  bool noted_ = false;
};

// Writes a whole file under a temporary name beside path; write is handed
// the open file and that name and fills it. False with the reason when
// anything failed: the temporary file is then removed. The file is handed
// to the OS, its write-back started, but not waited for: the run flushes
// all its files in one batch before it renames any (one flush per file in
// turn made four formats of 5,000 devices take minutes). The run's mark,
// not an open handle, keeps it from being taken for a killed run's file
// while it waits for its final name.
bool WriteReplacementFile(const std::string& path, const xplat::RunMark& mark,
                          const std::function<bool(xplat::File& file, const std::string& tempPath,
                                                   std::string* reason)>& write,
                          std::string* tempPath, std::string* reason);

// A file written under its temporary name, waiting to take its final one;
// removed when it never does.
struct PreparedFile {
  std::string path;
  std::string tempPath;
  PreparedFile() = default;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile() { Drop(); }
  void Drop();
  // Puts the file in its place; false with the reason when it could not be.
  // The folder's entry is left to the run, which flushes the folder once
  // after all its renames (a flush per file cost as much as the file).
  bool Commit(std::string* reason);
};
