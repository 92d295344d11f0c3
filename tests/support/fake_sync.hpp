// The loopback sync service fake (fake_sync.py) for C++ tests: started per fixture with its own test CA,
// driven through its /_fake/ controls, and an endpoint that points the sync client at it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "net_fixtures.hpp"
#include "sync/endpoint.hpp"

namespace corvane::test {

// For tests that need no service: a loopback address that refuses at once, and a stub resolver, so that
// nothing reaches (or even looks up) the built-in service.
inline SyncEndpoint unreachable_endpoint() {
  SyncEndpoint ep;
  ep.base_url = "https://127.0.0.1:1";
  ep.host = "127.0.0.1";
  ep.resolve = [](const std::string&, uint16_t) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"192.0.2.10"};
  };
  return ep;
}

// The Date header of the fake's replies: the real clock shifted by `shift_s` seconds, or none at all.
struct FakeSyncDate {
  int64_t shift_s = 0;
  bool sent = true;
};

class FakeSync {
 public:
  using Json = nlohmann::ordered_json;

  using DateHeader = FakeSyncDate;

  // The fake binds a port of its own choosing and names it: a port picked here and handed over could be
  // taken meanwhile by another test running in parallel.
  explicit FakeSync(DateHeader date = {}) {
    std::ofstream(dir_.path() / "hosts") << "127.0.0.1 localhost\n";
    const auto log = dir_.path() / "fake.log";
    std::vector<std::string> argv{"/usr/bin/python3", (testnet::support_dir() / "fake_sync.py").string(),
                                  "--dir", dir_.path().string(), "--port", "0"};
    if (!date.sent) argv.push_back("--no-date");
    else if (date.shift_s != 0) argv.insert(argv.end(), {"--date-shift", std::to_string(date.shift_s)});
    ok_ = daemon_.start(argv,
                        log, [&] {
                          std::ifstream in(log);
                          std::string word;
                          unsigned port = 0;
                          while (in >> word)
                            if (word == "listening" && in >> word && word == "on" && in >> port) break;
                          port_ = static_cast<uint16_t>(port);
                          return port_ != 0;
                        });
  }

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca() const { return (dir_.path() / "ca.pem").string(); }
  std::filesystem::path hosts_file() const { return dir_.path() / "hosts"; }

  // The fake's address and CA; the check looks for the URL's host in a clean hosts file and a stub
  // resolver answers a public documentation address, so the check passes unless a test says otherwise.
  SyncEndpoint endpoint() const {
    SyncEndpoint ep;
    ep.base_url = url();
    ep.ca_file = ca();
    ep.host = "127.0.0.1";
    ep.hosts_file = hosts_file();
    ep.resolve = [](const std::string&, uint16_t) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"192.0.2.10"};
    };
    return ep;
  }

  Json control(const std::string& method, const std::string& path, const Json& body = Json::object()) const {
    http::Request req{method, url() + path, {{"Content-Type", "application/json"}}, method == "GET" ? "" : body.dump()};
    http::Options opt;
    opt.ca_file = ca();
    auto r = http::fetch(req, opt);
    if (!r || r->status != 200) return Json("control failed: " + (r ? r->body : r.error().message()));
    return Json::parse(r->body, nullptr, false);
  }
  // Queues a canned answer for the next request matching method and path.
  void script(const std::string& method, const std::string& path, int status, Json body = nullptr) const {
    Json s = {{"method", method}, {"path", path}, {"status", status}};
    if (!body.is_null()) s["body"] = std::move(body);
    control("POST", "/_fake/script", s);
  }
  void refuse(const std::string& method, const std::string& path, int status, const std::string& code,
              const std::string& message = "") const {
    Json b = {{"error", code}};
    if (!message.empty()) b["message"] = message;
    script(method, path, status, b);
  }
  Json log() const { return control("GET", "/_fake/log"); }
  // Requests to one method and path, in order.
  std::vector<Json> requests(const std::string& method, const std::string& path) const {
    std::vector<Json> out;
    for (auto& e : log())
      if (e["method"] == method && e["path"] == path) out.push_back(e);
    return out;
  }
  void clear_log() const { control("POST", "/_fake/log/clear"); }
  // An account with a bound device; the session token.
  std::string sign_in(const std::string& email, const std::string& verifier, const std::string& device_key,
                      const std::string& fingerprint) const {
    control("POST", "/_fake/account", {{"email", email}, {"verifier", verifier}});
    return control("POST", "/_fake/session",
                   {{"email", email}, {"device_key", device_key}, {"device_name", "test"}, {"fingerprint", fingerprint}})["token"];
  }
  void put_cloud(const std::string& email, const std::string& blob) const {
    control("POST", "/_fake/vault", {{"email", email}, {"vault_blob", blob}});
  }
  Json cloud(const std::string& email) const { return control("GET", "/_fake/vault?email=" + http::percent_encode(email)); }

 private:
  testnet::TempDir dir_;
  uint16_t port_ = 0;
  testnet::Daemon daemon_;
  bool ok_ = false;
};

}  // namespace corvane::test
