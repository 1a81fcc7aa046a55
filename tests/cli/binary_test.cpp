// The built tool, run as a shell runs it: exit statuses and which stream
// carries what.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_db.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Outcome = kelda::test::ProcessResult;

class BinaryTest : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& args,
              const kelda::test::Environment& environment = {}) {
    return kelda::test::RunProcess(KELDA_BINARY, args, environment);
  }

  kelda::test::TempDb dir_{
      "CREATE TABLE T (A REAL, B REAL, Y REAL);"
      "INSERT INTO T VALUES (1, 2, 3), (2, 1, 4), (3, 5, 1), (4, 4, 2), (5, 3, 6);"};
};

TEST_F(BinaryTest, ExitStatuses) {
  const Outcome help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("train"));

  const Outcome usage = Run({"train", dir_.path()});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err, "");

  // An empty name is bad usage, for a table as for a file.
  const std::string csv = dir_.WriteFile("d.csv", "A,Y\n1,2\n");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"train", dir_.path(), ""},
                                             {"train", "", "T"},
                                             {"predict", dir_.path(), "", "--network", csv},
                                             {"import", csv, dir_.path(), "", "--target", "Y"},
                                             {"import", csv, "", "T2", "--target", "Y"}}) {
    const Outcome empty = Run(args);
    EXPECT_EQ(empty.status, 2) << args[0] << ": " << empty.err;
    EXPECT_THAT(empty.err, HasSubstr("is needed, not an empty text"));
  }

  const Outcome missing = Run({"train", dir_.File("none.db"), "T"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, StartsWith("kelda: error 3024: "));
  EXPECT_THAT(missing.err, HasSubstr("none.db"));

  // A server's name is refused as one, with its password masked, and no
  // file is made for it.
  const std::string server = "postgresql://ann:s3cr3t@db.example/sales";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"train", server, "T", "--json"}, {"import", csv, server, "T", "--target", "Y"}}) {
    const Outcome refused = Run(args);
    EXPECT_EQ(refused.status, 1) << args[0];
    EXPECT_THAT(refused.err, StartsWith("kelda: error 3151: ")) << args[0];
    EXPECT_THAT(refused.out + refused.err, Not(HasSubstr("s3cr3t"))) << args[0];
  }
}

TEST_F(BinaryTest, JsonAloneOnStdout) {
  // No row without a target: training leaves its cursors at the end of the
  // table, and the network is saved from there.
  const std::string file = dir_.File("t.json");
  const Outcome o = Run({"train", dir_.path(), "T", "--epochs", "30", "--seed", "1", "--relevance",
                         "--json", "--save-network", file});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const nlohmann::json report = nlohmann::json::parse(o.out);
  ASSERT_EQ(report["relevance"].size(), 2u);
  EXPECT_EQ(report["relevance"][0]["name"], "A");
  EXPECT_EQ(report["relevance"][1]["name"], "B");
  EXPECT_EQ(report["network_file"], file);
  EXPECT_EQ(nlohmann::json::parse(kelda::test::FileText(file))["target"]["name"], "Y");
}

// As CI runs it: no display at all. GTK is never needed, and asking for the
// window costs a line on stderr, not the run.
TEST_F(BinaryTest, WithoutADisplay) {
  const kelda::test::Environment no_display = {
      {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"GDK_BACKEND", "none"}};
  const std::string png = dir_.File("status.png");
  const Outcome o = Run({"train", dir_.path(), "T", "--epochs", "3", "--seed", "1", "--quiet",
                         "--show-status", "--status-png", png},
                        no_display);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "kelda: no display available; the status window is not shown\n");
  EXPECT_THAT(kelda::test::FileText(png), StartsWith("\x89PNG"));
}

// The window toolkit and the drawing library are loaded by the run that
// draws, and by no other; the server engine and libpq by a run on a server:
// a headless run on a file does without them all.
TEST_F(BinaryTest, LoadsItsModulesOnlyWhenNeeded) {
  const auto loaded = [&](const std::vector<std::string>& args, const std::string& log) {
    const Outcome run = Run(args, {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", log}});
    EXPECT_EQ(run.status, 0) << run.err;
    // The loader appends the process id to the file's name.
    const Outcome listed = kelda::test::RunProcess("sh", {"-c", "cat " + log + ".*"});
    return listed.out;
  };
  const std::string headless =
      loaded({"train", dir_.path(), "T", "--epochs", "3", "--quiet"}, dir_.File("headless"));
  EXPECT_THAT(headless, HasSubstr("libsqlite3"));
  EXPECT_THAT(headless, Not(HasSubstr("libkelda-window")));
  EXPECT_THAT(headless, Not(HasSubstr("libgtk")));
  EXPECT_THAT(headless, Not(HasSubstr("libcairo")));
  EXPECT_THAT(headless, Not(HasSubstr("libkelda-server")));
  EXPECT_THAT(headless, Not(HasSubstr("libpq")));

  const std::string picture = dir_.File("status.png");
  const std::string drawing =
      loaded({"train", dir_.path(), "T", "--epochs", "3", "--quiet", "--status-png", picture},
             dir_.File("drawing"));
  EXPECT_THAT(drawing, HasSubstr("libkelda-window"));
  EXPECT_THAT(drawing, HasSubstr("libcairo"));
  EXPECT_THAT(kelda::test::FileText(picture), StartsWith("\x89PNG"));
}

}  // namespace
