/*
 * Resolves the configuration directory. CORVANE_CONFIG_DIR wins whenever it is non-empty, and then
 * it must be absolute. Otherwise the App's home-based directory is used, which DefaultConfigDir
 * derives from the home path.
 */
#include "cli/config.h"

#include "base/text.h"

namespace corv::cli {

std::string DefaultConfigDir(const std::string& home, bool homeError) {
  if (homeError || home.empty() || home[0] != '/') return "";
  std::string dir = home;
  // Avoids a doubled slash: "/home/a/" and "/home/a" both give "/home/a/.config/corvane".
  if (dir.back() != '/') dir += '/';
  return dir + ".config/corvane";
}

base::Result<std::string> configDir(const App& app) {
  const std::string env = app.getenv("CORVANE_CONFIG_DIR");
  if (!env.empty()) {
    if (env[0] == '/') return env;
    return base::fail("CORVANE_CONFIG_DIR " + base::quote(env) +
                      " is not an absolute path — set CORVANE_CONFIG_DIR to one");
  }
  if (!app.HomeConfigDir.empty() && app.HomeConfigDir[0] == '/') return app.HomeConfigDir;
  return base::fail("no config directory: home directory unknown — set CORVANE_CONFIG_DIR");
}

}  // namespace corv::cli
