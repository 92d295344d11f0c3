/*
 * Parses minisign public key and signature texts and checks payloads with OpenSSL. Both texts are
 * base64 lines whose decoded length must match exactly. A two-letter tag selects the algorithm,
 * followed by an 8-byte key id and the key or signature bytes. verify first matches key ids, then
 * checks the Ed25519 signature over either the BLAKE2b-512 digest or the raw payload, and finally
 * checks the global signature over the payload signature followed by the trusted comment.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/base64.hpp"

namespace corvane::update {
namespace {

// The trusted comment stored in a Signature is everything after kTrusted on its line.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their line breaks ("\n" or "\r\n"); a final empty line is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // "a\r\nb\n" gives ["a", "b"]. After the final newline the text is empty and the loop stops,
    // while an empty line in the middle is kept.
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The base64 text is trimmed before decoding, and the decoded bytes must be exactly len long.
Result<std::vector<uint8_t>> decode_exact(std::string_view b64, size_t len, std::string_view what) {
  auto bytes = b64::decode(trim(b64));
  if (!bytes) return fail(std::string(what) + ": " + bytes.error());
  if (bytes->size() != len) return fail(std::string(what) + ": 长度不符");
  return std::move(*bytes);
}

// Deleters that let unique_ptr free the OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Plain Ed25519 over the message. OpenSSL errors and bad signatures both give false.
bool ed25519_ok(const PublicKey& key, std::span<const uint8_t> sig, std::span<const uint8_t> msg) {
  // The 32 raw key bytes become an Ed25519 key object with no parsing of any encoding.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 in OpenSSL takes no digest, so the digest argument is null and the check is one-shot
  // over the whole message.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Result<std::array<uint8_t, 64>> blake2b512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> out{};
  unsigned int len = 0;
  // A digest length other than 64 counts as a failure, along with an OpenSSL error.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size())
    return fail("BLAKE2b-512 计算失败");
  return out;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  std::string_view line;
  // Untrusted comment lines and blank lines are skipped. The first other line is taken as the key,
  // and any later lines are ignored.
  for (auto l : lines) {
    if (l.starts_with("untrusted comment:") || trim(l).empty()) continue;
    line = l;
    break;
  }
  if (line.empty()) return fail("更新公钥无效: 没有密钥");
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id, and a 32-byte Ed25519 key.
  auto bytes = decode_exact(line, 42, "更新公钥无效");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // Keys accept only the "Ed" tag, whichever form the signature uses.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("更新公钥无效: 不支持的算法");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4) return fail("签名格式无效: 应为 4 行");
  if (!lines[0].starts_with(kUntrusted)) return fail("签名格式无效: 缺少 untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return fail("签名格式无效: 缺少 trusted comment");
  auto body = decode_exact(lines[1], 74, "签名格式无效");
  if (!body) return std::unexpected(std::move(body).error());
  auto global = decode_exact(lines[3], 64, "签名格式无效");
  if (!global) return std::unexpected(std::move(global).error());

  Signature sig;
  if ((*body)[0] == 'E' && (*body)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*body)[0] == 'E' && (*body)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail("签名格式无效: 不支持的算法");
  }
  std::copy_n(body->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(body->begin() + 10, 64, sig.sig.begin());
  // The comment is kept untrimmed because the global signature covers its exact bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, sig.global_sig.begin());
  return sig;
}

Result<void> verify(std::span<const uint8_t> payload, const Signature& sig, const PublicKey& key) {
  // A key id mismatch is refused before any signature is computed.
  if (sig.key_id != key.key_id) return fail("签名的密钥 ID 与更新公钥不符");
  bool ok;
  // For "ED" the signed message is the 64-byte BLAKE2b-512 digest of the payload, not the payload
  // itself.
  if (sig.prehashed) {
    auto digest = blake2b512(payload);
    if (!digest) return std::unexpected(std::move(digest).error());
    ok = ed25519_ok(key, sig.sig, *digest);
  } else {
    ok = ed25519_ok(key, sig.sig, payload);
  }
  if (!ok) return fail("签名校验失败");

  // The global message is the 64-byte payload signature followed by the trusted comment's bytes.
  std::vector<uint8_t> global_msg(sig.sig.begin(), sig.sig.end());
  global_msg.insert(global_msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_ok(key, sig.global_sig, global_msg)) return fail("可信注释的签名校验失败");
  return {};
}

}  // namespace corvane::update
