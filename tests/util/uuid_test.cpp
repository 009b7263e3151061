// Random identifiers: their exact form, and no repeats.
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace korvane;

// Two places are fixed: the version digit 4 and a variant digit from 8 to b. A repeated identifier
// would leave the set below fifty.
TEST(Uuid, LowerCaseVersionFourAndNeverTheSame) {
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}
