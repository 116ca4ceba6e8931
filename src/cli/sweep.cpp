/*
 * Removes expired deliveries under the config directory; a failure only prints a warning and never
 * stops the command.
 */
#include "cli/commands.h"
#include "cli/config.h"
#include "delivery/sweep.h"

namespace corv::cli {

void sweepDeliveries(App& app) {
  auto dir = configDir(app);
  // With no config directory there is nothing to sweep, so it returns silently.
  if (!dir) return;
  if (auto st = delivery::Sweep(*dir + "/deliveries", app.now()); !st) {
    Output(app, false).err("warning: sweeping expired deliveries: " + st.error().message() + "\n");
  }
}

}  // namespace corv::cli
