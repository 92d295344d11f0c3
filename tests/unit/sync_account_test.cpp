// The account replies of the sync service as the client reads them, and the new-device mode names.
#include <gtest/gtest.h>

#include "sync/account.hpp"
#include "sync/session.hpp"

namespace corvane {
namespace {

// Each row is a reply body, whether read_auth_response accepts it and, if so, the device count and
// list length it must yield. The rows show that a token is required, device_count must be a whole
// number that fits in uint32 (4294967295 passes, 4294967296 fails), devices may not be null, each
// device needs last_seen_at, duplicate keys and trailing text are refused, and unknown keys are
// ignored.
TEST(SyncAccountReplies, AuthResponseTable) {
  struct Case {
    std::string body;
    bool ok;
    uint32_t count = 0;
    size_t devices = 0;
  } cases[] = {
      {R"({"token":"t"})", true, 0, 0},
      {R"({"token":"t","device_count":4294967295,"devices":[{"device_key":"k","device_name":"n","last_seen_at":"x","x":1}]})", true,
       4294967295u, 1},
      {R"({"device_count":1})", false},
      {R"({"token":"t","devices":null})", false},
      {R"({"token":"t","device_count":-1})", false},
      {R"({"token":"t","device_count":1.5})", false},
      {R"({"token":"t","device_count":4294967296})", false},
      {R"({"token":"t","token":"u"})", false},
      {R"({"token":"t","devices":[{"device_key":"k","device_name":"n"}]})", false},
      {R"({"token":"t","devices":[{"device_key":"k","device_name":"n","last_seen_at":"x","current":"yes"}]})", false},
      {R"({"token":"t"} x)", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_auth_response(c.body);
    // The reader's own message is streamed on a mismatch, so a failing row shows why it was
    // refused.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(r->device_count, c.count);
    EXPECT_EQ(r->devices.size(), c.devices);
    // No accepted body sets current, so every device read here must keep it false.
    for (auto& d : r->devices) EXPECT_FALSE(d.current);
  }
}

// An account reply needs only email: a missing count and device list come back as 0 and an empty
// array when written back. A reply without email is refused.
TEST(SyncAccountReplies, AccountAndCodeReplies) {
  auto a = read_account_info(R"({"email":"e"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(write_account_json(AccountView{a->email, a->device_count, a->devices}).dump(),
            R"({"email":"e","device_count":0,"devices":[]})");
  EXPECT_FALSE(read_account_info(R"({"device_count":0})"));

  // Send-code rows: an empty object gives expires_in 0 and a null dev_code, unknown keys are
  // dropped on writing, and a negative, fractional or null expires_in, a numeric code or a
  // duplicate key is refused.
  struct Case {
    std::string body;
    bool ok;
    std::string written;
  } codes[] = {
      {"{}", true, R"({"expires_in":0,"dev_code":null})"},
      {R"({"expires_in":300,"dev_code":"123456","x":1})", true, R"({"expires_in":300,"dev_code":"123456"})"},
      {R"({"expires_in":300,"dev_code":null})", true, R"({"expires_in":300,"dev_code":null})"},
      {R"({"expires_in":-1})", false, ""},
      {R"({"expires_in":1.5})", false, ""},
      {R"({"expires_in":null})", false, ""},
      {R"({"dev_code":5})", false, ""},
      {R"({"expires_in":1,"expires_in":2})", false, ""},
  };
  for (auto& c : codes) {
    SCOPED_TRACE(c.body);
    auto r = read_send_code_response(c.body);
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    if (c.ok) EXPECT_EQ(write_send_code_json(*r).dump(), c.written);
  }
}

// Mode names are matched without regard to case but with spaces kept, so " merge" is unknown;
// absent, empty or unknown text falls back to overwrite.
TEST(SyncAccountReplies, NewDeviceModes) {
  struct Case {
    std::optional<std::string> text;
    const char* want;
  } cases[] = {
      {std::nullopt, "overwrite"}, {"merge", "merge"},         {"MERGE", "merge"},     {"Incremental", "incremental"},
      {"overwrite", "overwrite"},  {"sideways", "overwrite"},  {"", "overwrite"},       {" merge", "overwrite"},
  };
  for (auto& c : cases) EXPECT_STREQ(new_device_mode_name(parse_new_device_mode(c.text)), c.want) << c.text.value_or("<none>");
}

}  // namespace
}  // namespace corvane
