// The account service's base address: only an https origin (or plain http
// to this computer) is ever used.
#include <gtest/gtest.h>

#include "account/api_base.h"

namespace tq::account {
namespace {

// Runs check_api_base over a table of addresses and compares either the origin it returns or the
// exact message it refuses with. Refusals share one code, bad_api_base, so the message alone tells
// which rule was broken. A single trailing slash is dropped, while a second one counts as a path.
// Ports run from 1 to 65535, as the refused 0 and 65536 show.
TEST(ApiBase, Rules) {
  struct Case {
    const char* base;
    // Holds the cleaned origin when ok is true, and the refusal message otherwise.
    const char* result_or_message;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.example", "https://api.example", true},
      {"https://api.example/", "https://api.example", true},
      {"https://api.example:8443", "https://api.example:8443", true},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", true},
      {"http://[::1]:9", "http://[::1]:9", true},
      {"https://[2001:db8::1]", "https://[2001:db8::1]", true},
      {"", "the API base must start with https://", false},
      {"ftp://api.example", "the API base must start with https://", false},
      {"http://api.example", "plain http is only allowed for localhost", false},
      {"https://user:pw@api.example", "the API base must not contain a user name or password", false},
      {"https://api.example?x=1", "the API base must not contain a query or fragment", false},
      {"https://api.example#x", "the API base must not contain a query or fragment", false},
      {"https://[::1", "the API base has an unterminated IPv6 host", false},
      {"https://", "the API base has an invalid host", false},
      {"https://api example", "the API base has an invalid host", false},
      {"https://api.example:0", "the API base has an invalid port", false},
      {"https://api.example:65536", "the API base has an invalid port", false},
      {"https://api.example:x", "the API base has an invalid port", false},
      {"https://api.example/v1", "the API base must be an origin with no path", false},
      {"https://api.example//", "the API base must be an origin with no path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = check_api_base(c.base);
    // This has to be fatal: the lines below read the value or the error according to c.ok, and
    // only one of them exists.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.result_or_message);
    } else {
      EXPECT_EQ(r.error().code, "bad_api_base");
      EXPECT_EQ(r.error().message, c.result_or_message);
      // The display text is the message followed by the code in brackets.
      EXPECT_EQ(r.error().display(), std::string(c.result_or_message) + " (bad_api_base)");
    }
  }
}

}  // namespace
}  // namespace tq::account
