// The import's calls as a program using the library makes them: each one
// stops on the cancel it is given, the fit of a run read back from its own
// rows, tables made from rows in memory and read back by column name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kelda/database_name.h>
#include <kelda/fit.h>
#include <kelda/import.h>
#include <kelda/network.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/raised.h"
#include "support/temp_db.h"

namespace kelda {
namespace {

using test::RaisedBy;
using test::TempDb;
using ::testing::HasSubstr;

// 60000 rows x, y = 2x + 1, the last two without a target: long enough that
// a statement reading them all meets the database's interrupt check.
constexpr const char* kLongTable =
    "CREATE TABLE T (x REAL, y REAL, Actual REAL);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)"
    "  INSERT INTO T SELECT i, CASE WHEN i > 59998 THEN NULL ELSE 2 * i + 1 END, i FROM n;"
    "CREATE TABLE T_holdout (row INTEGER PRIMARY KEY, y REAL, x REAL);"
    "INSERT INTO T_holdout SELECT rowid, 2 * x + 1, x FROM T WHERE y IS NULL;";

struct CancelledCall {
  const char* name;
  std::function<void(const TempDb&, const WorkOptions&)> call;
};

void PrintTo(const CancelledCall& c, std::ostream* os) { *os << c.name; }

class CancelTest : public ::testing::TestWithParam<CancelledCall> {};

TEST_P(CancelTest, EndsWith18AndLeavesTheDatabaseAsItWas) {
  const TempDb db(kLongTable);
  WorkOptions work;
  work.cancel = [] { return true; };
  const std::optional<Error> e = RaisedBy([&] { GetParam().call(db, work); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Number(), kErrUserInterrupt) << e->Description();
  EXPECT_EQ(db.Query("SELECT name FROM sqlite_master ORDER BY name").size(), 2u);
  EXPECT_EQ(db.Scalar("PRAGMA integrity_check").text(), "ok");
  // The thread's engine keeps no trace of the cancel.
  EXPECT_TRUE(MeasureHoldout(db.path(), "T").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CancelTest,
    ::testing::Values(
        CancelledCall{"ParseCsv",
                      [](const TempDb&, const WorkOptions& w) { ParseCsv("a,b\n1,2\n", "t", w); }},
        CancelledCall{"ImportCsv",
                      [](const TempDb& db, const WorkOptions& w) {
                        ImportOptions o;
                        o.csv = db.WriteFile("d.csv", "a,y\n1,2\n");
                        o.database = db.path();
                        o.table = "U";
                        o.target = "y";
                        ImportCsv(o, w);
                      }},
        CancelledCall{
            "MeasureHoldout",
            [](const TempDb& db, const WorkOptions& w) { MeasureHoldout(db.path(), "T", w); }},
        CancelledCall{"MakeNewTable",
                      [](const TempDb& db, const WorkOptions& w) {
                        MakeNewTable(db.path(), NewTable{"U", {"a", "y"}, {{1.0, 2.0}}}, w);
                      }},
        CancelledCall{"ReadColumns",
                      [](const TempDb& db, const WorkOptions& w) {
                        ReadColumns(db.path(), "T", {"x", "y"}, w);
                      }}),
    [](const ::testing::TestParamInfo<CancelledCall>& info) {
      return std::string(info.param.name);
    });

// A few rows to train on: x, y = 3x - 1 over 12 rows, two rows to predict.
constexpr const char* kSmallTable =
    "CREATE TABLE T (x REAL, y REAL);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 14)"
    "  INSERT INTO T SELECT i, CASE WHEN i > 12 THEN NULL ELSE 3 * i - 1 END FROM n;";

TEST(RunFitTest, IsTheFitOfTheRunsOwnStoredPredictions) {
  const TempDb db(kSmallTable);
  Network network;
  EXPECT_EQ(test::ErrorNumberOf([&] { MeasureRunFit(network, false); }), kErrSubscript);
  network.SetMSAccessDBName(db.path());
  network.SetMSAccessTableName("T");
  network.SetEpochs(20);
  RunOptions options;
  options.seed = 5;
  network.RunNetwork(options);
  // A row another program adds later is none of the run's.
  db.Exec("INSERT INTO T VALUES (100, 1e6, 1e6)");

  const RunFit outcome = MeasureRunFit(network, true);
  EXPECT_EQ(outcome.rows, 14);
  std::vector<double> targets;
  std::vector<double> actual;
  std::vector<std::optional<double>> stored;
  for (const test::Row& row : db.Query("SELECT y, Actual FROM T WHERE rowid <= 14")) {
    stored.push_back(row[1].number());
    if (row[0].IsNull()) continue;
    targets.push_back(row[0].number());
    actual.push_back(row[1].number());
  }
  const FitFigures want = MeasureFit(targets, actual);
  EXPECT_EQ(outcome.fit.examples, 12);
  EXPECT_EQ(outcome.fit.rmse, want.rmse);
  EXPECT_EQ(outcome.fit.r2, want.r2);
  EXPECT_EQ(outcome.predictions, stored);
  EXPECT_FALSE(MeasureRunFit(network, false).predictions.has_value());

  // A row of the run deleted since: no figure over other rows.
  db.Exec("DELETE FROM T WHERE rowid = 3");
  EXPECT_EQ(test::ErrorNumberOf([&] { MeasureRunFit(network, false); }), kErrNoCurrentRecord);
}

TEST(NewTableTest, ReadsBackByColumnName) {
  const TempDb db;
  MakeNewTable(db.path(), NewTable{"U", {"a", "b"}, {{1.5, std::nullopt}, {-2.0, 4.0}}});
  const std::vector<std::vector<Value>> rows = ReadColumns(db.path(), "U", {"B", "a"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0][0].IsNull());
  EXPECT_EQ(rows[0][1].number(), 1.5);
  EXPECT_EQ(rows[1][0].number(), 4.0);
  EXPECT_EQ(rows[1][1].number(), -2.0);
  EXPECT_EQ(test::ErrorNumberOf([&] { ReadColumns(db.path(), "U", {"c"}); }), kErrItemNotFound);
  EXPECT_EQ(test::ErrorNumberOf([&] { ReadColumns(db.path(), "V", {"a"}); }), kErrTableNotFound);
  // A second table of the name is refused, and the first stays.
  EXPECT_EQ(test::ErrorNumberOf([&] {
              MakeNewTable(db.path(), NewTable{"u", {"c"}, {}});
            }),
            kErrDatabase);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM U").number(), 2.0);
}

TEST(NewTableTest, TwoColumnsOfOneNameAreRefusedBeforeAnythingIsWritten) {
  const TempDb db;
  const std::optional<Error> e = RaisedBy([&] {
    MakeNewTable(db.path(), NewTable{"U", {"a", "A"}, {{1.0, 2.0}}});
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Number(), kErrInvalidArgument);
  EXPECT_THAT(e->Description(), HasSubstr("'A' is named twice"));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM sqlite_master").number(), 0.0);
}

TEST(DatabaseNameTest, AServersPasswordIsMaskedAndAPathIsKept) {
  EXPECT_EQ(ShownDatabaseName("postgresql://ann:s3cr3t@db.example/sales?password=x"),
            "postgresql://ann:***@db.example/sales?password=***");
  EXPECT_EQ(ShownDatabaseName("data/ann:s3cr3t@x.db"), "data/ann:s3cr3t@x.db");
}

}  // namespace
}  // namespace kelda
