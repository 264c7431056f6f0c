// What runs writing into one export folder share: the folder's lock, and a
// note of the files a run is putting in place, so that a run killed while
// it switches to its new files has its switch finished by the next run
// instead of leaving some devices with new files and others with earlier
// ones.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "xlib/platform.h"

// A finished file under its temporary name and the name it is to take.
struct PendingFile {
  std::string tempPath;
  std::string finalPath;
};

// The note of a switch under way, and the folder's lock (both inside the
// export folder, which ends in a separator).
std::string SwitchNotePath(const std::string& exportFolder);
std::string FolderLockPath(const std::string& exportFolder);

// For a run about to write: under the folder's lock, finishes the switch a
// killed run left, then removes the files of runs that were killed (one
// pass over the folder, whatever the number of devices). Does nothing in a
// folder that cannot be locked (one that is not there: the run's first
// file then says why).
void TidyExportFolder(const std::string& exportFolder);

// One run putting its files in place. Begin waits for the folder's lock
// (a run switching at the same time finishes first), finishes a killed
// run's switch, and notes the run's files on disk; the run then renames
// them one by one and calls End, which removes the note and gives the lock
// up. Killed in between, the run leaves its note, and the next run into the
// folder puts the rest of its files in place before anything else.
class FolderSwitch {
 public:
  FolderSwitch() = default;
  ~FolderSwitch() { End(); }
  FolderSwitch(const FolderSwitch&) = delete;
  FolderSwitch& operator=(const FolderSwitch&) = delete;

  // False, with the OS's reason and the file it concerns, when the lock or
  // the note could not be had; nothing is renamed then.
  bool Begin(const std::string& exportFolder, const xplat::RunMark& mark,
             const std::vector<PendingFile>& files, std::string* failedFile, std::string* reason);
  void End();

 private:
  std::string folder_;
  xplat::File lock_;
  bool noted_ = false;
};
