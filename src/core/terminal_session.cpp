/*
 * Records command blocks for a session and forwards its traffic to the carrier.
 * TerminalSession::write records typed input before it hands the bytes to its TerminalIo. The side
 * that reads output feeds record_output, and close ends the open block before it closes the
 * carrier. SessionBlocks guards its line state and its block store with two mutexes, always taken
 * line first, then store.
 */
#include "core/terminal_session.hpp"

namespace corvane {

// ---- blocks ----

void SessionBlocks::record_input(std::span<const uint8_t> bytes, bool hidden) {
  track_typed_input(line_, store_, bytes, hidden);
}

void SessionBlocks::record_output(std::span<const uint8_t> bytes) {
  // Taking the line lock first keeps the lock order track_typed_input uses. output_seen is set
  // even for a chunk that is then dropped as invalid UTF-8, so a prompt printing such bytes still
  // counts as output.
  std::lock_guard line_lock(line_.mu);
  if (!bytes.empty()) line_.output_seen = true;
  if (!utf8_valid(bytes)) return;
  std::lock_guard lk(store_.mu);
  append_block_output(store_.store, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SessionBlocks::record_end(int32_t exit_code) {
  std::lock_guard lk(store_.mu);
  finish_current_block(store_.store, exit_code);
}

std::vector<Block> SessionBlocks::last(uint64_t n) const {
  std::lock_guard lk(store_.mu);
  const auto& closed = store_.store.blocks;
  // With 5 closed blocks and n 2, from is 3 and blocks 3 and 4 are returned; any n at or above the
  // count returns all of them.
  size_t from = n >= closed.size() ? 0 : closed.size() - n;
  return {closed.begin() + static_cast<std::ptrdiff_t>(from), closed.end()};
}

std::vector<Block> SessionBlocks::matching(std::string_view lowered_query) const {
  std::vector<Block> hits;
  std::lock_guard lk(store_.mu);
  for (const auto& b : store_.store.blocks)
    if (block_matches_query(b, lowered_query)) hits.push_back(b);
  return hits;
}

std::optional<Block> SessionBlocks::current() const {
  std::lock_guard lk(store_.mu);
  return store_.store.current;
}

// ---- session ----

TerminalSession::TerminalSession(std::shared_ptr<TerminalIo> io, std::shared_ptr<SessionBlocks> blocks)
    : blocks_(std::move(blocks)), io_(std::move(io)) {}

void TerminalSession::write(std::vector<uint8_t> bytes, TerminalIo::WriteDone done) {
  blocks_->record_input(bytes, io_->input_hidden());
  io_->write(std::move(bytes), std::move(done));
}

Result<void> TerminalSession::resize(uint16_t cols, uint16_t rows) { return io_->resize(cols, rows); }

void TerminalSession::close() {
  // The block is closed with status 0 before the carrier is asked to close, whatever status the
  // far side later reports.
  blocks_->record_end(0);
  io_->close();
}

}  // namespace corvane
