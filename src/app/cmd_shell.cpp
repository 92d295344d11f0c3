#include "app/cmd_shell.hpp"

#include "ai/config.hpp"
#include "app/app.hpp"
#include "core/proxy.hpp"

namespace corvane {

void cmd_app_info(App&, Request& req) {
  req.resolve(Json{{"name", "Corvane"}, {"version", CORVANE_VERSION}, {"platform", CORVANE_PLATFORM}});
}

void cmd_clipboard_read_text(App& app, Request& req) {
  auto text = app.shell.clipboard_read();
  if (!text) return req.reject(text.error());
  // The text ends at its first NUL, as a C clipboard string would.
  if (auto nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
  req.resolve(std::move(*text));
}

void cmd_clipboard_write_text(App& app, Request& req) {
  auto text = req.arg<std::string>("text");
  if (!text) return;
  if (auto r = app.shell.clipboard_write(*text); !r) return req.reject(r.error());
  req.resolve();
}

void cmd_proxy_config_get(App& app, Request& req) {
  ProxyConfig cfg;
  {
    std::lock_guard lk(app.state->proxy_config_mu);
    cfg = app.state->proxy_config;
  }
  req.resolve(write_proxy_config_json(cfg));
}

void cmd_proxy_config_set(App& app, Request& req) {
  auto cfg = req.arg<ProxyConfig>("config");
  if (!cfg) return;
  if (auto r = save_proxy_config(*cfg); !r) return req.reject(r.error());
  {
    std::lock_guard lk(app.state->proxy_config_mu);
    app.state->proxy_config = *cfg;
  }
  req.resolve();
}

void cmd_open_url(App& app, Request& req) {
  auto url = req.arg<std::string>("url");
  if (!url) return;
  if (auto r = app.shell.open_url(*url); !r) return req.reject("打开链接失败: " + r.error().message());
  req.resolve();
}

// Reads the file afresh each time: a hand edit shows at once, while AppState keeps the saved copy.
// The reply may not reach the page: the window closes as the loop ends and the program starts again.
void cmd_app_relaunch(App& app, Request& req) {
  app.shell.request_restart();
  req.resolve();
}

void cmd_ai_config_get(App&, Request& req) {
  auto cfg = read_ai_config_file();
  if (!cfg) return req.reject(cfg.error());
  req.resolve(write_ai_config_json(*cfg));
}

void cmd_ai_config_set(App& app, Request& req) {
  auto cfg = req.arg<AiConfig>("config");
  if (!cfg) return;
  if (auto r = save_ai_config(*cfg); !r) return req.reject(r.error());
  {
    std::lock_guard lk(app.state->ai_config_mu);
    app.state->ai_config = *cfg;
  }
  req.resolve();
}

void cmd_ai_status(App& app, Request& req) {
  AiConfig cfg;
  {
    std::lock_guard lk(app.state->ai_config_mu);
    cfg = app.state->ai_config;
  }
  const char* type = cfg.provider_type == AiProviderType::OpenAI   ? "openai"
                     : cfg.provider_type == AiProviderType::Ollama ? "ollama"
                                                                   : "disabled";
  bool enabled = cfg.provider_type != AiProviderType::Disabled;
  req.resolve(Json{{"enabled", enabled}, {"model", cfg.model}, {"provider", enabled ? Json(type) : Json(nullptr)}, {"provider_type", type}});
}

}  // namespace corvane
