/*
 * Deletes expired delivery files under the config directory. Without that directory it does
 * nothing, and a sweep error is only a warning on stderr.
 */
#include "cli/shell/command.h"
#include "cli/shell/config.h"
#include "delivery/delivery.h"

namespace corv::cli {

void sweepDeliveries(App& app) {
  auto dir = configDir(app);
  if (!dir) return;
  const auto swept = delivery::Sweep(*dir + "/deliveries", app.now());
  if (swept.error) {
    Output(app, false)
        .err("warning: sweeping expired deliveries: " + swept.error->message() + "\n");
  }
}

}  // namespace corv::cli
