// zelsms serve's config file (/etc/zelsms/serve.conf, or --config FILE): the gateway, the
// account, the queue, the rate and the window, read again on SIGHUP.
//
// One "key = value" per line; blank lines and lines starting with "#" are skipped, blanks
// around keys and values dropped; a later line for a key replaces an earlier one. The keys:
// gateway, user, password-file, method, timeout, queue, pg-schema, sender, ptp, rate and
// window. No password in it: the account's comes from the file password-file names, which
// must be a regular file of the service's own user that nobody else may read (or write), or
// from ZELSMS_PASSWORD; never from the command line.
#pragma once

#include <optional>
#include <string>

#include <zelsms/batch/Window.h>

namespace zelsms::cli {

inline constexpr const char* kServeConfigPath = "/etc/zelsms/serve.conf";

struct ServeSettings {
  std::string gateway, user, method, queue, pgSchema, sender;
  std::string passwordFile;
  std::optional<bool> ptp;
  std::optional<double> timeout;  // seconds for each exchange
  std::optional<double> rate;
  std::optional<batch::DailyWindow> window;
};

// Raises Failure(kUsage) naming the file and line for a file that cannot be read, a line that
// is not "key = value", an unknown key, a value that is not one, or a password in it. A
// missing file is nothing set unless `required` (it was named by --config).
[[nodiscard]] ServeSettings ReadServeConfig(const std::string& path, bool required);

// The first line of `path`, which must be a regular file owned by this user with no
// permission for its group or others. Raises Failure(kUsage) saying why not; never shows the
// password.
[[nodiscard]] std::string ReadPasswordFile(const std::string& path);

}  // namespace zelsms::cli
