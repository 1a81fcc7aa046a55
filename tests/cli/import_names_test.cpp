// What `kelda import` shows of a server's database: never the password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/import.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ImportReportTest, AServersPasswordIsMasked) {
  kelda::ImportOptions options;
  options.csv = "d.csv";
  options.database = "postgresql://ann:s3cr3t@db.example/sales";
  options.table = "T";
  kelda::ImportReport report;
  report.inputs = {"a"};
  report.target = "y";
  std::ostringstream out;
  kelda::cli::PrintImportReport(options, report, out);
  EXPECT_THAT(out.str(), HasSubstr("of postgresql://ann:***@db.example/sales"));
  EXPECT_THAT(out.str(), Not(HasSubstr("s3cr3t")));
}

}  // namespace
