/*
 * Turns dates into day file names and back, sharing one extension.
 */
#include "store/dayfiles.h"

namespace {

constexpr std::string_view kDayFileExtension = ".dat";

}  // namespace

std::string DayFileName(int year, int month, int day) {
  std::string name;
  AppendDate(name, year, month, day);
  name.append(kDayFileExtension);
  return name;
}

bool ParseDayFileName(std::string_view name, CivilDate* date) {
  constexpr std::size_t kDateLength = 10;
  // Requiring exactly 10 + 4 characters first keeps substr from throwing on shorter names.
  if (name.size() != kDateLength + kDayFileExtension.size() ||
      name.substr(kDateLength) != kDayFileExtension) {
    return false;
  }
  return ParseIsoDate(name.substr(0, kDateLength), date);
}
