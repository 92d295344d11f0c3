/*
 * Tests the SSH channel state machine, which tracks the inbound and outbound sides separately. On
 * each side, step_allowed permits only forward moves: from Open to EOF, to closed or to Gone, and
 * from EOF to closed or to Gone. ChannelState::step applies a move only when it is allowed. usable
 * stays true until either side reaches its closed state or Gone.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "ssh/channel_state.hpp"

namespace corvane::ssh {
namespace {

// Lists every state of each side so that all from-to pairs can be checked.
constexpr Inbound kIn[] = {Inbound::Open, Inbound::EofReceived, Inbound::Closed, Inbound::Gone};
constexpr Outbound kOut[] = {Outbound::Open, Outbound::EofSent, Outbound::CloseSent, Outbound::Gone};

TEST(ChannelState, TransitionTable) {
  // Every allowed move; every other pair (same-state moves included) is refused.
  const std::set<std::pair<Inbound, Inbound>> in_ok = {
      {Inbound::Open, Inbound::EofReceived}, {Inbound::Open, Inbound::Closed},
      {Inbound::Open, Inbound::Gone},        {Inbound::EofReceived, Inbound::Closed},
      {Inbound::EofReceived, Inbound::Gone},
  };
  const std::set<std::pair<Outbound, Outbound>> out_ok = {
      {Outbound::Open, Outbound::EofSent},    {Outbound::Open, Outbound::CloseSent},
      {Outbound::Open, Outbound::Gone},       {Outbound::EofSent, Outbound::CloseSent},
      {Outbound::EofSent, Outbound::Gone},
  };
  // All 16 inbound pairs are checked, so any move missing from the set must be refused.
  for (auto from : kIn)
    for (auto to : kIn)
      EXPECT_EQ(step_allowed(from, to), in_ok.contains({from, to}))
          << static_cast<int>(from) << " -> " << static_cast<int>(to);
  for (auto from : kOut)
    for (auto to : kOut)
      EXPECT_EQ(step_allowed(from, to), out_ok.contains({from, to}))
          << static_cast<int>(from) << " -> " << static_cast<int>(to);
}

TEST(ChannelState, UsableUntilEitherSideCloses) {
  struct Case {
    const char* name;
    std::vector<Inbound> in;
    std::vector<Outbound> out;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, {}, true},
      {"EOF both ways", {Inbound::EofReceived}, {Outbound::EofSent}, true},
      {"server closed", {Inbound::EofReceived, Inbound::Closed}, {}, false},
      {"we closed", {}, {Outbound::EofSent, Outbound::CloseSent}, false},
      {"connection lost", {Inbound::Gone}, {Outbound::Gone}, false},
  };
  for (const auto& c : cases) {
    ChannelState s;
    // Both sides must accept each listed move, in order.
    for (auto to : c.in) ASSERT_TRUE(s.step(to)) << c.name;
    for (auto to : c.out) ASSERT_TRUE(s.step(to)) << c.name;
    EXPECT_EQ(s.usable(), c.usable) << c.name;
  }
}

TEST(ChannelState, IllegalMoveIsRefused) {
  // A programming error: an assert in debug builds, ignored otherwise.
  ChannelState s;
  // Open to Closed skips EOF and is allowed; going back to EofReceived is not.
  ASSERT_TRUE(s.step(Inbound::Closed));
  // The refused step leaves the inbound side at Closed in both build types.
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(s.step(Inbound::EofReceived)), "illegal channel state change");
  EXPECT_EQ(s.inbound(), Inbound::Closed);
  ASSERT_TRUE(s.step(Outbound::CloseSent));
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(s.step(Outbound::EofSent)), "illegal channel state change");
  EXPECT_EQ(s.outbound(), Outbound::CloseSent);
}

}  // namespace
}  // namespace corvane::ssh
