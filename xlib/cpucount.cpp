#include "xlib/cpucount.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The first line of a small file; empty when it cannot be read.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// A whole decimal number, the text holding nothing else.
std::optional<long long> ParseCount(const std::string& text) {
  std::istringstream in(text);
  long long value = 0;
  std::string rest;
  if (!(in >> value) || (in >> rest)) return std::nullopt;
  return value;
}

// quota over period; nullopt for no quota (negative, or "max").
std::optional<double> QuotaOf(const std::string& quota, const std::string& period) {
  const std::optional<long long> q = ParseCount(quota);
  const std::optional<long long> p = ParseCount(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

// "/a/b" → "/a/b", "/a", "/": the group and the ones above it.
std::vector<std::string> GroupAndAncestors(std::string path) {
  std::vector<std::string> groups;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    groups.push_back(path.empty() ? "/" : path);
    if (path.empty()) break;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
  return groups;
}

std::optional<double> Lower(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// cpu.max holds "QUOTA PERIOD", QUOTA being "max" for none.
std::optional<double> QuotaV2(const std::string& folder) {
  std::istringstream in(FirstLine(folder + "/cpu.max"));
  std::string quota, period;
  if (!(in >> quota >> period)) return std::nullopt;
  return QuotaOf(quota, period);
}

std::optional<double> QuotaV1(const std::string& folder) {
  return QuotaOf(FirstLine(folder + "/cpu.cfs_quota_us"), FirstLine(folder + "/cpu.cfs_period_us"));
}

// Whether a version 1 line's controllers ("cpu,cpuacct") include cpu.
bool HasCpuController(const std::string& controllers) {
  std::istringstream in(controllers);
  std::string name;
  while (std::getline(in, name, ',')) {
    if (name == "cpu") return true;
  }
  return false;
}

}  // namespace

std::optional<double> CgroupCpuQuota(const std::string& selfCgroup, const std::string& root) {
  std::optional<double> lowest;
  std::istringstream lines(selfCgroup);
  std::string line;
  // Each line: "ID:CONTROLLERS:PATH"; version 2 has "0::PATH".
  while (std::getline(lines, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      for (const std::string& group : GroupAndAncestors(path)) {
        lowest = Lower(lowest, QuotaV2(root + group));
      }
    } else if (HasCpuController(controllers)) {
      // Mounted under the controllers' joint name, or under "cpu" alone.
      for (const std::string& mount : {controllers, std::string("cpu")}) {
        for (const std::string& group : GroupAndAncestors(path)) {
          lowest = Lower(lowest, QuotaV1(root + "/" + mount + group));
        }
      }
    }
  }
  return lowest;
}

int UsableCpus(int affinityCpus, std::optional<double> quota) {
  int cpus = std::max(affinityCpus, 1);
  if (quota && *quota > 0) {
    cpus = std::min(cpus, std::max(1, static_cast<int>(std::ceil(*quota - 1e-9))));
  }
  return cpus;
}
