// The in-memory keychain the other tests stand on: it must answer like the
// real one (duplicates, missing items, bytes kept) and fail when told.

#include "platform/fake/keychain_fake.hpp"
#include "platform/keychain.hpp"

#include <gtest/gtest.h>

namespace kc = platform::keychain;
namespace fake = platform::keychain::fake;

// Calls fake::reset() both before and after each test, so every test starts from the reset state
// whatever the previous one armed or stored.
class FakeKeychain : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { fake::reset(); }
};

TEST_F(FakeKeychain, AnswersLikeAKeychain) {
  // All three calls run on an empty store, before anything has been added.
  EXPECT_EQ(kc::get_password("svc", "acc").error(), kc::Status::NotFound);
  EXPECT_EQ(kc::update_password("svc", "acc", "x"), kc::Status::NotFound);
  EXPECT_EQ(kc::delete_password("svc", "acc"), kc::Status::NotFound);

  // The explicit length of 8 is needed: built from a plain C string, the text would stop at the
  // \x00 and keep only one byte.
  const std::string bytes("\xFF\x00\xFE tail ", 8);
  EXPECT_EQ(kc::add_password("svc", "acc", bytes), kc::Status::Ok);
  // The rejected second add must leave the first bytes in place, as the next check shows.
  EXPECT_EQ(kc::add_password("svc", "acc", "other"), kc::Status::Duplicate);
  EXPECT_EQ(kc::get_password("svc", "acc").value(), bytes);
  // The same account under another service and another account under the same service are separate
  // items, which makes three in all.
  EXPECT_EQ(kc::add_password("svc", "acc2", "b"), kc::Status::Ok);
  EXPECT_EQ(kc::add_password("svc2", "acc", "c"), kc::Status::Ok);
  EXPECT_EQ(fake::item_count(), 3u);

  EXPECT_EQ(kc::update_password("svc", "acc", "new"), kc::Status::Ok);
  EXPECT_EQ(fake::item("svc", "acc"), "new");
  EXPECT_EQ(kc::delete_password("svc", "acc"), kc::Status::Ok);
  EXPECT_EQ(fake::item("svc", "acc"), std::nullopt);
  EXPECT_EQ(fake::item("svc", "acc2"), "b");
}

TEST_F(FakeKeychain, FailsOnDemandAndRecordsCalls) {
  fake::put_item("s", "a", "v");
  // The count arms just the next two Gets, so the third call reads the stored value again.
  fake::fail(fake::Op::Get, kc::Status::Failed, 2);
  EXPECT_EQ(kc::get_password("s", "a").error(), kc::Status::Failed);
  EXPECT_EQ(kc::get_password("s", "a").error(), kc::Status::Failed);
  EXPECT_EQ(kc::get_password("s", "a").value(), "v");  // two times only

  // Without a count, the failure is disarmed below by passing std::nullopt.
  fake::fail(fake::Op::Add, kc::Status::Duplicate);
  EXPECT_EQ(kc::add_password("s", "new", "v"), kc::Status::Duplicate);
  EXPECT_EQ(fake::item("s", "new"), std::nullopt);  // a failure touches nothing
  fake::fail(fake::Op::Add, std::nullopt);
  EXPECT_EQ(kc::add_password("s", "new", "v"), kc::Status::Ok);

  int hooked = 0;
  fake::on_call(fake::Op::Delete, [&] { ++hooked; });
  kc::delete_password("s", "a");
  EXPECT_EQ(hooked, 1);
  // The log holds every kc call, failed ones included: three Gets, the failed and the successful
  // Add, and the Delete. put_item and item are absent from it.
  EXPECT_EQ(fake::calls(), (std::vector<fake::Op>{fake::Op::Get, fake::Op::Get, fake::Op::Get, fake::Op::Add,
                                                  fake::Op::Add, fake::Op::Delete}));
}
