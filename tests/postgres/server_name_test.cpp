// Naming a database: which names are servers, and what of them may be shown.
#include "data/server_name.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <ostream>
#include <string>
#include <vector>

namespace kelda::data {
namespace {

struct NameCase {
  const char* label;
  const char* name;
  bool server;
  const char* shown;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ServerNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServerNameTest, KindAndShownForm) {
  const NameCase& c = GetParam();
  EXPECT_EQ(IsServerName(c.name), c.server) << c.name;
  EXPECT_EQ(ShownName(c.name), c.shown) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ServerNameTest,
    ::testing::Values(
        // SQLite paths, however much they look like a URI, are left as they are.
        NameCase{"Path", "/data/sales.db", false, "/data/sales.db"},
        NameCase{"PathWithColonAndAt", "/srv/user:secret@x.db", false, "/srv/user:secret@x.db"},
        NameCase{"LeadingSpace", " postgresql://u:s@h/db", false, " postgresql://u:s@h/db"},
        NameCase{"OneSlash", "postgresql:/u:s@h/db", false, "postgresql:/u:s@h/db"},
        NameCase{"OtherScheme", "mysql://u:s@h/db", false, "mysql://u:s@h/db"},
        NameCase{"Conninfo", "host=h password=s", false, "host=h password=s"},
        NameCase{"Empty", "", false, ""},
        NameCase{"SchemeOnlyPrefix", "postgres:", false, "postgres:"},
        // Server names; the scheme in any case, kept as written.
        NameCase{"NoCredentials", "postgresql://host/db", true, "postgresql://host/db"},
        NameCase{"ShortScheme", "postgres://u:secret@h/db", true, "postgres://u:***@h/db"},
        NameCase{"UpperScheme", "POSTGRESQL://u:secret@h/db", true, "POSTGRESQL://u:***@h/db"},
        NameCase{"MixedScheme", "PostGres://u:secret@h", true, "PostGres://u:***@h"},
        NameCase{"SchemeOnly", "postgresql://", true, "postgresql://"},
        NameCase{"UserOnly", "postgresql://user@host/db", true, "postgresql://user@host/db"},
        NameCase{"EmptyPassword", "postgresql://user:@host/db", true, "postgresql://user:@host/db"},
        NameCase{"Password", "postgresql://user:secret@host/db", true,
                 "postgresql://user:***@host/db"},
        NameCase{"EncodedPassword", "postgresql://user:p%40ss%2Fw@host/db", true,
                 "postgresql://user:***@host/db"},
        NameCase{"PasswordWithColon", "postgresql://user:a:b@host/db", true,
                 "postgresql://user:***@host/db"},
        NameCase{"PasswordWithQuestionMark", "postgresql://user:pa?ss@host/db", true,
                 "postgresql://user:***@host/db"},
        // Raw '@' and '/' in a password are malformed, and masked all the same.
        NameCase{"PasswordWithRawAt", "postgresql://user:p@ss@host/db", true,
                 "postgresql://user:***@host/db"},
        NameCase{"PasswordWithRawSlash", "postgresql://user:pa/ss@host/db", true,
                 "postgresql://user:***@host/db"},
        // A port is no password.
        NameCase{"Port", "postgresql://host:5432/db", true, "postgresql://host:5432/db"},
        NameCase{"PortAndAtInPath", "postgresql://host:5432/d@b", true,
                 "postgresql://host:5432/d@b"},
        NameCase{"Ipv6", "postgresql://u:secret@[::1]:5432/db", true,
                 "postgresql://u:***@[::1]:5432/db"},
        NameCase{"SeveralHosts", "postgresql://u:secret@h1:5432,h2:5433/db?sslmode=require", true,
                 "postgresql://u:***@h1:5432,h2:5433/db?sslmode=require"},
        // Passwords in the query, whatever the key's case or encoding.
        NameCase{"QueryPassword", "postgresql:///db?host=/tmp/x&password=secret&user=u", true,
                 "postgresql:///db?host=/tmp/x&password=***&user=u"},
        NameCase{"QueryPasswordFirst", "postgresql:///db?password=secret", true,
                 "postgresql:///db?password=***"},
        NameCase{"EncodedKey", "postgresql:///db?pass%77ord=secret&sslmode=disable", true,
                 "postgresql:///db?pass%77ord=***&sslmode=disable"},
        NameCase{"UpperKey", "postgresql:///db?PASSWORD=secret", true,
                 "postgresql:///db?PASSWORD=***"},
        NameCase{"SslPassword", "postgresql:///db?sslkey=/k&sslpassword=phrase", true,
                 "postgresql:///db?sslkey=/k&sslpassword=***"},
        NameCase{"TwoPasswords", "postgresql://u:one@h/db?password=two&password=three", true,
                 "postgresql://u:***@h/db?password=***&password=***"},
        NameCase{"PassfileIsNoSecret", "postgresql:///db?passfile=/home/u/.pgpass", true,
                 "postgresql:///db?passfile=/home/u/.pgpass"},
        NameCase{"EmptyQueryPassword", "postgresql:///db?password=&user=u", true,
                 "postgresql:///db?password=&user=u"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// What libpq itself takes for the password of a URI never shows.
TEST(ShownNameTest, HidesWhatLibpqReadsAsPassword) {
  const std::vector<std::string> uris = {
      "postgresql://u:s3cr3t@h/db",
      "postgresql://u:s3%3Acr@h/db",
      "postgresql://u:s3?cr@h/db",
      "postgresql://u:a:b:c@h:5432/db",
      "postgres://u:xyz987@[::1]:5432,h2/db?connect_timeout=3",
      "postgresql:///db?host=/tmp&password=qwerty1",
      "postgresql:///db?%70assword=qwerty2",
      "postgresql:///db?sslpassword=qwerty3&password=qwerty4",
  };
  for (const std::string& uri : uris) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    ASSERT_NE(options, nullptr) << uri << ": " << (error != nullptr ? error : "");
    int secrets = 0;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      const std::string keyword = o->keyword;
      if ((keyword == "password" || keyword == "sslpassword") && o->val != nullptr &&
          *o->val != '\0') {
        ++secrets;
        EXPECT_EQ(ShownName(uri).find(o->val), std::string::npos) << uri << " shows " << o->val;
      }
    }
    EXPECT_GT(secrets, 0) << uri;
    PQconninfoFree(options);
  }
}

}  // namespace
}  // namespace kelda::data
