// What `kelda import` names and shows for a server's database: the side
// table's name as the server reads it, and never the password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/import.h"

namespace {

using kelda::cli::HoldoutTableName;
using ::testing::HasSubstr;
using ::testing::Not;

struct SideName {
  const char* database;
  const char* table;
  const char* side;
};

class HoldoutNameTest : public ::testing::TestWithParam<SideName> {};

TEST_P(HoldoutNameTest, IsTheTablesOwnNameWithTheSuffix) {
  EXPECT_EQ(HoldoutTableName(GetParam().database, GetParam().table), GetParam().side);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HoldoutNameTest,
    ::testing::Values(SideName{"t.db", "T", "T_holdout"},
                      // A file's table may be named with quotes: they are part of it.
                      SideName{"t.db", "\"T\"", "\"T\"_holdout"},
                      SideName{"postgresql:///k", "s.T", "s.T_holdout"},
                      SideName{"postgres:///k", "s.\"My T\"", "s.\"My T_holdout\""}));

TEST(ImportReportTest, AServersPasswordIsMasked) {
  kelda::cli::ImportOptions options;
  options.csv = "d.csv";
  options.database = "postgresql://ann:s3cr3t@db.example/sales";
  options.table = "T";
  kelda::cli::ImportReport report;
  report.inputs = {"a"};
  report.target = "y";
  std::ostringstream out;
  PrintImportReport(options, report, out);
  EXPECT_THAT(out.str(), HasSubstr("of postgresql://ann:***@db.example/sales"));
  EXPECT_THAT(out.str(), Not(HasSubstr("s3cr3t")));
}

}  // namespace
