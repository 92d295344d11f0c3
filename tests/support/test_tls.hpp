// A per-run test CA and a server certificate for 127.0.0.1 and localhost, made with the openssl command,
// for loopback HTTPS fakes. Nothing here is trusted by anything but the test that asks for it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace corvane::test {

struct TestTls {
  std::filesystem::path dir;
  std::filesystem::path ca_cert, cert, key;

  TestTls() {
    char tmpl[] = "/tmp/corvane-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    ca_cert = dir / "ca.pem";
    cert = dir / "server.pem";
    key = dir / "server.key";
    std::string d = dir.string();
    std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=corvane-test-ca "
        "-keyout ca.key -out ca.pem 2>/dev/null; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "-keyout server.key -out server.csr 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out server.pem 2>/dev/null";
    ok = std::system(("bash -c \"" + script + "\"").c_str()) == 0;
  }
  ~TestTls() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool ok = false;
};

}  // namespace corvane::test
