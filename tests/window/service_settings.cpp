// The window's test build: the same program, but the sync service (and with it the update manifest), the
// CAs to trust and the update key come from its own command line, so that a test can point it at a
// loopback fake. Without the options it behaves as the program does.
//   --sync-url URL      the service's base address
//   --sync-ca FILE      PEM of the CAs to trust in place of the system store
//   --update-pubkey FILE  a minisign public key file
//   --page-script FILE  runs the file in the page once it has loaded, prints the result, then ends
// The restart after an update passes the same command line on, so the new process keeps them.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app.hpp"
#include "page_script.hpp"
#include "service_settings.hpp"

namespace corvane {

void apply_service_settings(App& app, int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    std::string opt = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "corvane-window-test: %s needs a value\n", opt.c_str());
      std::exit(2);
    }
    std::string value = argv[i + 1];
    if (opt == "--sync-url") {
      app.sync_endpoint.base_url = value;
      // The hijack check looks for the address's own host; loopback is what the fake is meant to be on.
      std::string rest = value.substr(value.find("://") == std::string::npos ? 0 : value.find("://") + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      std::string host = rest.starts_with('[') ? rest.substr(1, rest.find(']') - 1) : rest.substr(0, rest.rfind(':'));
      for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      app.sync_endpoint.host = host;
      app.sync_endpoint.resolve = [](const std::string&, uint16_t) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"192.0.2.1"};
      };
    } else if (opt == "--sync-ca") {
      app.sync_endpoint.ca_file = value;
    } else if (opt == "--update-pubkey") {
      std::ifstream f(value, std::ios::binary);
      std::stringstream text;
      text << f.rdbuf();
      if (!f) {
        std::fprintf(stderr, "corvane-window-test: cannot read --update-pubkey %s\n", value.c_str());
        std::exit(2);
      }
      app.update_public_key = text.str();
    } else if (opt == "--page-script") {
      test::run_page_script_after_load(value);
    } else {
      std::fprintf(stderr, "corvane-window-test: unknown option %s\n", opt.c_str());
      std::exit(2);
    }
  }
}

}  // namespace corvane
