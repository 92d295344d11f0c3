// The two directions of an SSH channel's life, each an explicit state changed only through
// ChannelState::step, which checks the move against the table below.
//
// A move the table does not allow is a programming error in the connection's owner: it fails an assert in
// debug builds and is ignored (nothing changes) otherwise. What the server sends out of order (a second
// EOF, an EOF after its close) is not such a move: the owner asks for a move only when the message means
// one in the current state.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

namespace corvane::ssh {

// What the server may still send on the channel.
enum class Inbound : uint8_t {
  Open,         // data, requests, exit status
  EofReceived,  // no more data; requests, exit status and the close may still come
  Closed,       // the server's close arrived: nothing more
  Gone,         // ended without the server's close: connection lost, or the channel freed first
};

// What we may still send on the channel.
enum class Outbound : uint8_t {
  Open,       // data and requests
  EofSent,    // no more data; requests and the close may still go
  CloseSent,  // our close went: nothing more
  Gone,       // ended without our close: connection lost, or the channel freed first
};

constexpr bool step_allowed(Inbound from, Inbound to) {
  switch (from) {
    case Inbound::Open:
      return to == Inbound::EofReceived || to == Inbound::Closed || to == Inbound::Gone;
    case Inbound::EofReceived:
      return to == Inbound::Closed || to == Inbound::Gone;
    case Inbound::Closed:
    case Inbound::Gone:
      return false;
  }
  return false;
}

constexpr bool step_allowed(Outbound from, Outbound to) {
  switch (from) {
    case Outbound::Open:
      return to == Outbound::EofSent || to == Outbound::CloseSent || to == Outbound::Gone;
    case Outbound::EofSent:
      return to == Outbound::CloseSent || to == Outbound::Gone;
    case Outbound::CloseSent:
    case Outbound::Gone:
      return false;
  }
  return false;
}

constexpr bool is_final(Inbound s) { return s == Inbound::Closed || s == Inbound::Gone; }
constexpr bool is_final(Outbound s) { return s == Outbound::CloseSent || s == Outbound::Gone; }

// Changed by the connection's owner thread only; read from any thread.
class ChannelState {
 public:
  Inbound inbound() const { return in_.load(std::memory_order_acquire); }
  Outbound outbound() const { return out_.load(std::memory_order_acquire); }

  // Moves one direction; false (and no change) when the table does not allow the move.
  bool step(Inbound to) { return move(in_, to); }
  bool step(Outbound to) { return move(out_, to); }

  // Requests, data and the close can still be sent, and the server has not closed its side.
  bool usable() const { return !is_final(inbound()) && !is_final(outbound()); }

 private:
  template <class S>
  static bool move(std::atomic<S>& state, S to) {
    S from = state.load(std::memory_order_relaxed);
    bool ok = step_allowed(from, to);
    assert(ok && "illegal channel state change");
    if (ok) state.store(to, std::memory_order_release);
    return ok;
  }

  std::atomic<Inbound> in_{Inbound::Open};
  std::atomic<Outbound> out_{Outbound::Open};
};

}  // namespace corvane::ssh
