#include "TimeZone.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zelsms::cli {
namespace {

// The zone's name in a path to the zone database's file ("/usr/share/zoneinfo/Asia/Tehran").
std::string ZoneOfPath(const std::string& path) {
  static const std::string kDatabase = "zoneinfo/";
  const std::size_t at = path.rfind(kDatabase);
  return at == std::string::npos ? path : path.substr(at + kDatabase.size());
}

std::string NamedZone(const std::optional<std::string>& tz) {
  if (tz && !tz->empty()) {
    // A leading ':' only says the rest names a file of the zone database.
    return ZoneOfPath((*tz)[0] == ':' ? tz->substr(1) : *tz);
  }
  std::error_code error;
  const std::filesystem::path link = std::filesystem::read_symlink("/etc/localtime", error);
  if (!error) return ZoneOfPath(link.string());
  std::ifstream named("/etc/timezone");
  std::string zone;
  if (named && std::getline(named, zone)) return zone;
  return {};
}

}  // namespace

bool PlainZoneName(const std::string& zone) {
  return !zone.empty() && zone.size() <= 64 && zone[0] != '/' && zone.find("..") == std::string::npos &&
         zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/_+-") ==
             std::string::npos;
}

std::string LocalZoneName(const std::optional<std::string>& tz) {
  const std::string zone = NamedZone(tz);
  return PlainZoneName(zone) ? zone : std::string();
}

void ReadTimesIn(const std::string& zone) {
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
}

}  // namespace zelsms::cli
