// The fixture itself: an enrolled configuration answers whoami.
#include "corv_fixture.h"

namespace corv::e2e {
namespace {

TEST_F(CorvBinaryTest, EnrolledConfigurationWorks) {
  const Outcome o = corv({"get", "github", "--method", "password"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "demo-only correct horse battery staple\n");
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace corv::e2e
