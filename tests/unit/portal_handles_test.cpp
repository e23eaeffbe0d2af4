#include "desktop/PortalHandles.hpp"

#include <gtest/gtest.h>

namespace lumvex::portal {
namespace {

TEST(PortalHandles, PathsFollowTheCallersUniqueNameAndToken) {
  EXPECT_EQ(requestPath(":1.42", "lumvex1_create"), "/org/freedesktop/portal/desktop/request/1_42/lumvex1_create");
  EXPECT_EQ(sessionPath(":1.42", "lumvex1_session"), "/org/freedesktop/portal/desktop/session/1_42/lumvex1_session");
  // Every dot of a longer unique name becomes an underscore.
  EXPECT_EQ(requestPath(":12.3.4", "t"), "/org/freedesktop/portal/desktop/request/12_3_4/t");
}

}  // namespace
}  // namespace lumvex::portal
