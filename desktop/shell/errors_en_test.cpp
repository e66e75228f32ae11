// The front end's English error table, as the build writes it for the
// bundle, against the core's message catalogue.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/store/msg.h"
#include "desktop/core/json.h"

namespace orvalin::desktop {
namespace {

// Reads the built file named by ORV_ERRORS_EN and walks it beside msg::catalogue() by index, so
// the order of rows counts as well as their content. The row counts are compared first, which
// keeps every index below in range for both sides.
TEST(ErrorsEn, EqualsTheCatalogueRowForRow) {
  std::ifstream in(ORV_ERRORS_EN, std::ios::binary);
  ASSERT_TRUE(in) << ORV_ERRORS_EN;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto table = Json::parse(text);
  ASSERT_TRUE(table) << table.error();
  const Json::Array* rows = table->if_array();
  ASSERT_NE(rows, nullptr);
  const auto catalogue = msg::catalogue();
  ASSERT_EQ(rows->size(), catalogue.size());
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const Json::Array* row = (*rows)[i].if_array();
    // A row that is not a pair of strings ends the test, since the lines below dereference its
    // parts. A differing key or text uses EXPECT instead, so one run names every differing row.
    ASSERT_TRUE(row != nullptr && row->size() == 2) << "row " << i;
    const std::string* key = (*row)[0].if_string();
    const std::string* message = (*row)[1].if_string();
    ASSERT_TRUE(key != nullptr && message != nullptr) << "row " << i;
    EXPECT_EQ(*key, catalogue[i].key) << "row " << i;
    EXPECT_EQ(*message, catalogue[i].text) << catalogue[i].key;
  }
}

}  // namespace
}  // namespace orvalin::desktop
