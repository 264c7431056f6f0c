/*
 * Decides whether a file name has the form of a run's output, trying the fixed names first, then
 * the workbook ending, and last the device prefix together with a known ending. Comparisons go
 * through the platform's file name key, not the raw bytes.
 */
#include "formats/runfiles.h"

#include "formats/mapoutput.h"
#include "formats/maptrack.h"
#include "xlib/platform.h"

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return xplat::FileNameKey(std::string(a)) == xplat::FileNameKey(std::string(b));
}

}  // namespace

bool IsRunOutputName(const std::string& name) {
  for (std::string_view motion : kMotionFileNames) {
    if (SameName(name, motion)) return true;
  }
  for (MapFormat format : {MapFormat::kGpx, MapFormat::kGeoJson, MapFormat::kKml}) {
    if (SameName(name, CombinedTrackFileName("", format))) return true;
  }
  if (name.size() > kWorkbookExtension.size() &&
      SameName(name.substr(name.size() - kWorkbookExtension.size()), kWorkbookExtension)) {
    return true;
  }
  constexpr std::string_view kDeviceStart = "gps_";
  if (name.size() <= kDeviceStart.size() || !SameName(name.substr(0, 4), kDeviceStart)) {
    return false;
  }
  for (std::string_view extension : kDeviceFileExtensions) {
    // Strictly longer, so a name without a device part is refused: "gps_.csv" has 8 characters,
    // just 4 + 4.
    if (name.size() > kDeviceStart.size() + extension.size() &&
        SameName(name.substr(name.size() - extension.size()), extension)) {
      return true;
    }
  }
  return false;
}
