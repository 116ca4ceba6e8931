// Removal of expired deliveries.
#pragma once

#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace corv::delivery {

// Removes every delivery under dir whose expiry has passed at now.
base::Status Sweep(const std::string& dir, base::Time now);

}  // namespace corv::delivery
