// The providers against loopback fakes of the two chat services: exact requests, replies, errors, limits.
#include <gtest/gtest.h>

#include <chrono>

#include "../support/fake_chat.hpp"
#include "ai/provider.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using test::FakeChat;

namespace {

// The JSON string form of a prompt made of printable ASCII, line feeds and the em dash.
std::string json_text(std::string_view s) {
  // Escapes only line feeds, double quotes and backslashes and passes every other byte through, so
  // the em dash stays as its raw UTF-8 bytes. For example, say "hi" followed by a line feed
  // becomes "say \"hi\"\n" with a literal backslash-n.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

// A failed command (exit code 1) with two history lines and one output line. The tests build their
// expected prompts from this same context through build_suggest_prompt and build_explain_prompt,
// so no prompt text is hard-coded here.
AiContext sample_context() {
  AiContext c;
  c.shell = "bash";
  c.last_command = "git pu";
  c.exit_code = 1;
  c.history = {"cd repo", "git status"};
  c.output = {"On branch main"};
  return c;
}

// Sets only the provider type and base URL. Key, model and system prompt keep their AiConfig
// defaults, which is why the Ollama body below carries the model llama3 although no test names it.
AiConfig config(AiProviderType type, std::string base) {
  AiConfig c;
  c.provider_type = type;
  c.base_url = std::move(base);
  return c;
}

}  // namespace

// The base URL ends in "/v1//", yet the request goes to "/v1/chat/completions", so trailing
// slashes are dropped before the endpoint path is appended.
TEST(AiProviderHttp, OpenAiExchangeIsOnePostWithTheExactBody) {
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::openai("\n  git push  \n"); });
  auto cfg = config(AiProviderType::OpenAI, fake.base() + "/v1//");
  cfg.api_key = "sk-test";
  cfg.model = "gpt-x";
  auto p = build_ai_provider(cfg);
  auto ctx = sample_context();
  auto r = p->complete(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "\n  git push  \n");  // the provider hands the text on untrimmed

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  ASSERT_TRUE(seen[0].header("content-type"));
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  ASSERT_TRUE(seen[0].header("authorization"));
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer sk-test");
  // The body is compared byte for byte. This pins the field order (model, messages, temperature,
  // stream), the temperature 0.2, and DEFAULT_SYSTEM_PROMPT as the system message when none is
  // configured.
  EXPECT_EQ(seen[0].body, "{\"model\":\"gpt-x\",\"messages\":[{\"role\":\"system\",\"content\":" +
                              json_text(DEFAULT_SYSTEM_PROMPT) + "},{\"role\":\"user\",\"content\":" +
                              json_text(build_suggest_prompt(ctx)) + "}],\"temperature\":0.2,\"stream\":false}");
}

// A key is configured, yet no authorization header goes out. The explicitly empty system prompt is
// sent as an empty system message rather than replaced by the default, and the body has no
// temperature field.
TEST(AiProviderHttp, OllamaExchangeHasNoKeyAndNoTemperature) {
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::ollama("The path does not exist."); });
  auto cfg = config(AiProviderType::Ollama, fake.base());
  cfg.api_key = "never-sent";
  cfg.system_prompt = "";
  auto p = build_ai_provider(cfg);
  auto ctx = sample_context();
  auto r = p->explain(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "The path does not exist.");

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/chat");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_EQ(seen[0].body, "{\"model\":\"llama3\",\"messages\":[{\"role\":\"system\",\"content\":\"\"},"
                          "{\"role\":\"user\",\"content\":" +
                              json_text(build_explain_prompt(ctx)) + "}],\"stream\":false}");
}

// With the default empty key the OpenAI provider still sends the header, holding "Bearer " with
// its trailing space.
TEST(AiProviderHttp, EmptyKeyStillSendsBearer) {
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::openai("ls"); });
  auto p = build_ai_provider(config(AiProviderType::OpenAI, fake.base()));
  ASSERT_TRUE(p->complete(sample_context()));
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(*fake.seen()[0].header("authorization"), "Bearer ");
}

// A non-2xx answer becomes "provider returned HTTP n: " plus the service's body, with an invalid
// 0xFF byte replaced by U+FFFD. An empty 200 body, or an Ollama 200 holding only an error object,
// fails to parse. No choices, whitespace-only content, or a message without content all count as
// an empty response.
TEST(AiProviderHttp, ServiceAnswersBecomeErrors) {
  struct Case {
    FakeChat::Answer answer;
    AiProviderType type;
    std::string message;
  } cases[] = {
      {{401, R"({"error":"bad key"})"}, AiProviderType::OpenAI, R"(provider returned HTTP 401: {"error":"bad key"})"},
      {{503, "busy \xFF"}, AiProviderType::Ollama, "provider returned HTTP 503: busy \xEF\xBF\xBD"},
      {{500, ""}, AiProviderType::OpenAI, "provider returned HTTP 500: "},
      {{200, ""}, AiProviderType::OpenAI, "failed to parse provider response: error decoding response body"},
      {{200, R"({"choices":[]})"}, AiProviderType::OpenAI, "provider returned an empty response"},
      {FakeChat::openai(" \n\t\n"), AiProviderType::OpenAI, "provider returned an empty response"},
      {{200, R"({"error":"model 'x' not found"})"}, AiProviderType::Ollama,
       "failed to parse provider response: error decoding response body"},
      {{200, R"({"message":{"role":"assistant"}})"}, AiProviderType::Ollama, "provider returned an empty response"},
      // The service's own words reach the page cut to 200 code points.
      {{500, std::string(1 << 20, 'x')}, AiProviderType::OpenAI, "provider returned HTTP 500: " + std::string(200, 'x')},
      {{502, [] { std::string t; for (int i = 0; i < 300; ++i) t += "错"; return t; }()}, AiProviderType::Ollama,
       [] { std::string t = "provider returned HTTP 502: "; for (int i = 0; i < 200; ++i) t += "错"; return t; }()},
  };
  // A fresh fake per case limits seen() to this case's requests. The lambda holds c by reference,
  // which stays valid for the whole loop body the fake lives in.
  for (auto& c : cases) {
    FakeChat fake([&](const FakeChat::Seen&) { return c.answer; });
    auto p = build_ai_provider(config(c.type, fake.base()));
    auto r = p->complete(sample_context());
    ASSERT_FALSE(r) << c.message;
    // The last two cases show the cut: 1,048,576 x's leave 200. Likewise 300 three-byte characters
    // leave 200 characters (600 bytes), so the limit counts code points and never splits one.
    EXPECT_EQ(r.error().message(), c.message);
    // One recorded request per case shows that an error answer, a 5xx included, is never retried.
    EXPECT_EQ(fake.seen().size(), 1u) << "no retry";
  }
}

// A redirect to an address the provider may not use is refused without a hop; the error names the
// target, which is the service's text, cut like every other.
TEST(AiProviderHttp, ARefusedRedirectNamesItsTargetCutShort) {
  struct Case {
    AiProviderType type;
    std::string target;
  };
  // 4000 characters puts every long target far past the 200-character cut, while the short target
  // shows a name under the limit appears whole.
  const std::string path(4000, 'x');
  const Case cases[] = {
      {AiProviderType::Ollama, "ftp://127.0.0.1/" + path},
      {AiProviderType::OpenAI, "ftp://127.0.0.1/" + path},
      {AiProviderType::OpenAI, "http://192.0.2.7/" + path},  // plain http off this machine, with a key
      {AiProviderType::Ollama, "ftp://127.0.0.1/short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    // The fake answers the first POST with a 307 to the target, so a followed hop would show up as
    // a second recorded request.
    FakeChat fake([&](const FakeChat::Seen&) { return FakeChat::Answer{.status = 307, .headers = {{"Location", c.target}}}; });
    auto cfg = config(c.type, fake.base());
    cfg.api_key = "sk-k";
    auto r = build_ai_provider(cfg)->complete(sample_context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AiError::Kind::Http);
    // The message stacks the provider's "HTTP request failed: " prefix, the HTTP layer's refusal
    // text and the target cut to 200 characters. substr returns the short target unchanged.
    EXPECT_EQ(r.error().message(), "HTTP request failed: 只允许 HTTPS 地址: " + c.target.substr(0, 200));
    EXPECT_EQ(fake.seen().size(), 1u);
  }
}

TEST(AiProviderHttp, NoServiceOrNoHostIsAnHttpError) {
  // The listener binds a free port and closes it at the end of the block; the test counts on
  // nothing listening there afterwards, so the connection is refused.
  uint16_t port;
  {
    testnet::Listener l;
    port = l.port();
  }
  auto p = build_ai_provider(config(AiProviderType::Ollama, "http://127.0.0.1:" + std::to_string(port)));
  auto r = p->complete(sample_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AiError::Kind::Http);
  EXPECT_TRUE(r.error().message().starts_with("HTTP request failed: ")) << r.error().message();

  // "/" has neither scheme nor host, and the failure is still classed as Http rather than as a
  // parse error.
  auto slash = build_ai_provider(config(AiProviderType::OpenAI, "/"));
  auto r2 = slash->complete(sample_context());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), AiError::Kind::Http) << r2.error().message();
}

TEST(AiProviderHttp, AServiceThatNeverAnswersEndsAtTheLimit) {
  // Silent mode accepts the connection but never answers, so only the transport timeout ends each
  // request.
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::Answer{.mode = FakeChat::Answer::Mode::Silent}; });
  // The limit is the provider's own (60 s and 120 s as built from the settings); shortened here.
  for (bool openai : {true, false}) {
    std::unique_ptr<AiProvider> p;
    // Built directly, not through build_ai_provider, so the 400 ms AiTransport timeout takes the
    // place of the provider's own.
    if (openai) p = std::make_unique<OpenAiProvider>(fake.base(), "k", "m", std::nullopt, AiTransport{.timeout = 400ms});
    else p = std::make_unique<OllamaProvider>(fake.base(), "m", std::nullopt, AiTransport{.timeout = 400ms});
    auto r = p->complete(sample_context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AiError::Kind::Http) << r.error().message();
  }
  // Each provider sent exactly one request and none was retried after timing out, giving two in
  // all.
  EXPECT_EQ(fake.seen().size(), 2u);
}

// The fake sends status 200 and the opening of a JSON body, then stalls. A timeout after the
// headers arrived is classed as Parse, unlike the silent service above, which yields Http.
TEST(AiProviderHttp, AReplyCutOffMidBodyIsAReadingFailure) {
  FakeChat fake([](const FakeChat::Seen&) {
    return FakeChat::Answer{.status = 200, .body = R"({"choices":[)", .mode = FakeChat::Answer::Mode::StallBody};
  });
  // The Ollama provider gets an OpenAI-shaped fragment; the shape never matters because the body
  // never completes.
  OllamaProvider p(fake.base(), "m", std::nullopt, AiTransport{.timeout = 400ms});
  auto r = p.complete(sample_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AiError::Kind::Parse) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("failed to parse provider response: ")) << r.error().message();
}

TEST(AiProviderHttp, TheKeyNeverTravelsInTheClearOrBreaksAHeader) {
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::openai("ls"); });
  // Plain http to another machine: refused before any connection (the address is never dialled).
  auto cfg = config(AiProviderType::OpenAI, "http://192.0.2.7:8080/v1");
  cfg.api_key = "sk-secret";
  auto r = build_ai_provider(cfg)->complete(sample_context());
  ASSERT_FALSE(r);
  // The refusal names only the host, never the key, and points to an https base URL.
  EXPECT_EQ(r.error().message(),
            "HTTP request failed: refusing to send the API key over plain http to 192.0.2.7; use an https:// base URL");

  // Loopback in any spelling stays allowed.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto local = config(AiProviderType::OpenAI, fake.base());
    local.base_url.replace(local.base_url.find("127.0.0.1"), 9, host);
    local.api_key = "sk-secret";
    EXPECT_TRUE(build_ai_provider(local)->complete(sample_context())) << host;
  }

  // A key that would end the header line is refused, nothing sent.
  size_t before = fake.seen().size();
  auto bad = config(AiProviderType::OpenAI, fake.base());
  bad.api_key = "sk\r\nX-Injected: 1";
  auto r2 = build_ai_provider(bad)->complete(sample_context());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), AiError::Kind::Http);
  EXPECT_EQ(fake.seen().size(), before);
}

// Plain http is refused off this machine only when a key would go with it: an Ollama server or a keyless
// endpoint on the LAN is fine. 0.0.0.0 is no loopback name, yet the connection stays on this machine.
TEST(AiProviderHttp, PlainHttpOffThisMachineOnlyWithoutAKey) {
  // One fake serves both providers by answering in Ollama's shape for /api/chat and in OpenAI's
  // shape for anything else.
  FakeChat fake([](const FakeChat::Seen& s) {
    return s.path.ends_with("/api/chat") ? FakeChat::ollama("ls") : FakeChat::openai("ls");
  });
  std::string lan = fake.base();
  // Same port with only the host swapped, so any refusal here can come only from the host rule.
  lan.replace(lan.find("127.0.0.1"), 9, "0.0.0.0");
  struct Case {
    AiProviderType type;
    std::string key;
    bool sent;
  };
  const Case cases[] = {
      {AiProviderType::Ollama, "", true},
      {AiProviderType::OpenAI, "", true},
      {AiProviderType::OpenAI, "sk-secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    size_t before = fake.seen().size();
    auto cfg = config(c.type, lan);
    cfg.api_key = c.key;
    auto r = build_ai_provider(cfg)->complete(sample_context());
    // Streams the reply or the error text, so a mismatch shows which way the call went.
    EXPECT_EQ(static_cast<bool>(r), c.sent) << (r ? *r : r.error().message());
    EXPECT_EQ(fake.seen().size(), before + (c.sent ? 1 : 0));
  }
}

// The pane's test makes one real request for the model list and reports the failure as it is.
TEST(AiProviderHttp, TestConnectionAsksForTheModelList) {
  uint16_t closed;
  {
    testnet::Listener l;
    closed = l.port();
  }
  struct Case {
    AiProviderType type;
    FakeChat::Answer answer;
    bool listening;
    std::string path;     // what reached the service
    std::string failure;  // "" when it succeeds; a prefix otherwise
  };
  // test_connection sends a GET to /api/tags for Ollama, and for OpenAI to the base plus /models
  // (the base here ends in /v1). A 200 with an empty list passes. A 401 gives the same error text
  // as a chat call. A closed port gives the Http prefix with nothing recorded.
  const Case cases[] = {
      {AiProviderType::Ollama, {200, R"({"models":[]})"}, true, "/api/tags", ""},
      {AiProviderType::OpenAI, {200, R"({"data":[]})"}, true, "/v1/models", ""},
      {AiProviderType::OpenAI, {401, R"({"error":"bad key"})"}, true, "/v1/models", R"(provider returned HTTP 401: {"error":"bad key"})"},
      {AiProviderType::Ollama, {}, false, "", "HTTP request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeChat fake([&](const FakeChat::Seen&) { return c.answer; });
    // The closed port comes from the block above; the service's own port is never used there.
    std::string base = c.listening ? fake.base() : "http://127.0.0.1:" + std::to_string(closed);
    if (c.type == AiProviderType::OpenAI) base += "/v1";
    auto cfg = config(c.type, base);
    cfg.api_key = "sk-k";
    auto r = build_ai_provider(cfg)->test_connection();
    // Only the first failure.size() characters are compared, so a failure entry works as a prefix.
    // A success maps to "", matching an empty failure.
    EXPECT_EQ(r ? "" : r.error().message().substr(0, c.failure.size()), c.failure);
    auto seen = fake.seen();
    ASSERT_EQ(seen.size(), c.path.empty() ? 0u : 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].method, "GET");
      EXPECT_EQ(seen[0].path, c.path);
      EXPECT_TRUE(seen[0].body.empty());
      // Only the OpenAI provider sends Authorization; the key set in the Ollama config never
      // leaves here either.
      EXPECT_EQ(seen[0].header("authorization") != nullptr, c.type == AiProviderType::OpenAI);
    }
  }
}
