// The builder window's Live token, asked of the loopback account service
// for a signed-in computer: the token the service gives, the refusal for a
// folder nobody signed in to, and the service's failure passed on.
#include <gtest/gtest.h>

#include "account/account_service.h"
#include "common/temp_dir.h"
#include "tray/builder_window.h"

namespace tq::tray {
namespace {

using account::test::AccountService;
using account::test::Computer;
using account::test::kAccount;

TEST(BuilderToken, ComesFromTheAccountServiceForASignedInComputer) {
  AccountService service;
  if (service.base().empty()) GTEST_SKIP() << "the loopback account service did not start";
  Computer computer;
  service.register_device(kAccount, computer.device);
  computer.enrol(service, kAccount);
  auto token = builder_sign_in_token(computer.dir.path());
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(*token, "live-" + computer.device.id().substr(0, 16));

  service.switches({{"live_token_answer", nlohmann::ordered_json::object()}});
  auto missing = builder_sign_in_token(computer.dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "couldn't get a sign-in for Live: The account service sent no Live token.");

  tq::testing::TempDir nobody{"tq-builder-nobody"};
  auto signed_out = builder_sign_in_token(nobody.path());
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error(), kNotSignedIn);
}

}  // namespace
}  // namespace tq::tray
