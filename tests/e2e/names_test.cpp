// Names printed beside exit types and connection statuses.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libkslink/ks_link.h"
#include "libkslink/ks_link_names.h"

namespace {

TEST(LinkNames, EachKnownValueHasItsOwnNameAndOthersAreUnknown) {
  const int exit_types[] = {KSLINK_EXIT_NORMAL, KSLINK_EXIT_NONSUPPORT, KSLINK_EXIT_APP_TIMEOUT,
                            KSLINK_EXIT_NO_ADB, KSLINK_NO_DEVICE,       KSLINK_EXIT_FAILURE};
  // 4 is left out because it has no name of its own; the second loop over unknown values checks
  // it.
  const int statuses[] = {1, 2, 3, 5, 6, 7, 8, 9};
  std::set<std::string> names;
  for (int e : exit_types) names.insert(kl_exit_type_name(e));
  // The set drops repeated names, so its size equals the number of values only when no two share a
  // name.
  EXPECT_EQ(names.size(), std::size(exit_types));
  names.clear();
  for (int s : statuses) names.insert(kl_status_name(s));
  EXPECT_EQ(names.size(), std::size(statuses));
  EXPECT_EQ(names.count("unknown"), 0u);

  // 3, 5 and 7 have names as statuses but not as exit types, so the two number ranges must not be
  // mixed up.
  for (int other : {0, 3, 5, 7, 10, -1, 1 << 30}) {
    EXPECT_STREQ(kl_exit_type_name(other), "unknown") << other;
  }
  for (int other : {0, 4, 10, -2}) EXPECT_STREQ(kl_status_name(other), "unknown") << other;
  EXPECT_STREQ(kl_exit_type_name(KSLINK_NO_DEVICE), "no device");
  EXPECT_STREQ(kl_status_name(KSLINK_STATUS_CONNECTED), "connected");
}

}  // namespace
