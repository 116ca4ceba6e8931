#include "delivery/sweep.h"

namespace corv::delivery {

base::Status Sweep(const std::string& /*dir*/, base::Time /*now*/) { return {}; }

}  // namespace corv::delivery
