// The headless description that the usage text points to: it exists and
// describes every operation of the catalogue with every one of its fields,
// and every error category.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cli/program_testutil.h"
#include "cli/usage.h"
#include "core/protocol/catalog.h"

namespace orvalin::cli {
namespace {

constexpr std::string_view kInterfaceDoc = "docs/SCHNITTSTELLE.md";

std::string interface_doc() {
  std::ifstream in(std::filesystem::path(progtest::source_dir()) / kInterfaceDoc, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of the operation's section: from its heading to the next heading.
std::string op_section(const std::string& doc, std::string_view op) {
  const std::string heading = "\n### `" + std::string(op) + "`\n";
  const size_t at = doc.find(heading);
  if (at == std::string::npos) return {};
  const size_t end = doc.find("\n#", at + heading.size());
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(InterfaceDoc, TheUsageNamesIt) {
  EXPECT_NE(USAGE.find(kInterfaceDoc), std::string_view::npos);
  EXPECT_FALSE(interface_doc().empty()) << kInterfaceDoc;
}

TEST(InterfaceDoc, EveryOperationWithItsFieldsAndReply) {
  const std::string doc = interface_doc();
  std::set<std::string> known;
  for (const ops::OpInfo& row : ops::catalog()) {
    known.emplace(row.op);
    const std::string section = op_section(doc, row.op);
    ASSERT_FALSE(section.empty()) << "no section for " << row.op;
    for (const ops::Field& f : row.fields) {
      const std::string_view name = f.name.ends_with('?') ? f.name.substr(0, f.name.size() - 1) : f.name;
      EXPECT_NE(section.find("`" + std::string(name) + "`"), std::string::npos) << row.op << ": field " << name;
    }
    EXPECT_NE(section.find("Reply:"), std::string::npos) << row.op;
    EXPECT_NE(section.find("Errors:"), std::string::npos) << row.op;
    EXPECT_EQ(doc.find("\n### `" + std::string(row.op) + "`\n", doc.find(section) + 1), std::string::npos)
        << row.op << " described twice";
  }
  // Nothing described that the catalogue does not have.
  for (size_t at = doc.find("\n### `"); at != std::string::npos; at = doc.find("\n### `", at + 1)) {
    const size_t start = at + 6;
    const std::string op = doc.substr(start, doc.find('`', start) - start);
    EXPECT_TRUE(known.count(op)) << op << " is not in the catalogue";
  }
  for (std::string_view code : ops::codes()) {
    EXPECT_NE(doc.find("| `" + std::string(code) + "` |"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace orvalin::cli
