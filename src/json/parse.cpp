/*
 * Parses text through nlohmann's SAX interface into Builder, which keeps a stack of open
 * containers. Each finished scalar or container goes through put into the innermost open
 * container, or becomes the root when none is open. Depth is checked as each container opens, and
 * the first error text is kept for parse_bounded to return.
 */
#include "json/parse.hpp"

#include <unordered_map>
#include <vector>

namespace corvane::json {
namespace {

// Builds the tree from SAX events. Each open object keeps a key -> position index, so a repeated key
// overwrites in place instead of searching the member vector.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  // The key waits in the innermost Open until the next value event, and put consumes it.
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Only the first error text is kept; returning false stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  struct Open {
    Json value;
    std::string key;
    std::unordered_map<std::string, size_t> index;  // objects only
  };

  // The index maps a key to its member position: a new key is appended, and a repeated key
  // overwrites in place. {"a":1,"b":2,"a":3} becomes a:3, b:2.
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Open& top = stack_.back();
    if (top.value.is_array()) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return true;
    }
    auto& members = top.value.get_ref<Json::object_t&>();
    auto [it, fresh] = top.index.try_emplace(top.key, members.size());
    if (fresh) members.emplace_back(std::move(top.key), std::move(v));
    else (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(v);
    return true;
  }

  // The stack size is checked before pushing: with max_depth 128, the 129th nested container
  // fails.
  bool open(Json v) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      error = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(Open{std::move(v), {}, {}});
    return true;
  }

  // The finished container is popped first, so put adds it to its parent, or makes it the root.
  bool close() {
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  int max_depth_;
  std::vector<Open> stack_;
};

}  // namespace

std::expected<Json, std::string> parse_bounded(std::string_view text, int max_depth) {
  Builder b(max_depth);
  // strict = true fails on text after the value; comments are not ignored.
  bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return std::unexpected(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.root);
}

}  // namespace corvane::json
