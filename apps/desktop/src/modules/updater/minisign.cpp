/*
 * Reads minisign public-key and signature files and checks a detached signature over a byte span
 * with libsodium's Ed25519. The parsers split the text into lines, base64-decode the key or
 * signature line and slice the raw bytes at fixed offsets: two algorithm bytes, an 8-byte key id,
 * then the key or signature. The *_base64 variants first decode a whole file that was itself
 * base64-encoded, then parse it as a file. verify_minisign takes a parsed key and signature and
 * checks the key id, the signature over the data, then the global signature over the signature and
 * trusted comment.
 */
#include "quilvo/modules/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace quilvo::modules {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// minisign itself writes trusted comments of up to 1 KiB; this bound only
// keeps a hostile file from costing much.
constexpr std::size_t kMaxFileBytes = 8 * 1024;

// Initialises libsodium on first use and remembers the outcome; every decode and verify then fails
// cleanly if that failed.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Room for the decoded bytes with some slack: 56 characters give a 45-byte buffer, which is
  // later shrunk to the decoded length.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Fails unless the whole text is consumed, so trailing characters or whitespace make the input
  // invalid instead of being ignored.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits into lines ("\n", with an optional "\r" before it); a final line
// without "\n" counts, a final empty one does not.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb" gives "a" and "b"; "a\n\n" gives "a" and an empty line, so a blank line before the
  // end is counted.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 7; i >= 0; --i) {  // minisign prints the id as a little-endian number
    out += hex[id[static_cast<std::size_t>(i)] >> 4];
    out += hex[id[static_cast<std::size_t>(i)] & 0xF];
  }
  return out;
}

PublicKeyParse parse_public_key_file(std::string_view text) {
  PublicKeyParse r;
  if (text.size() > kMaxFileBytes) {
    r.error = "public key file too large";
    return r;
  }
  const auto lines = lines_of(text);
  std::string_view key_line;
  // Accepts either an untrusted comment followed by the key line, or a bare key line alone.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];
  } else {
    r.error = "public key is not a minisign public-key file";
    return r;
  }
  const auto raw = base64_decode(key_line);
  // 42 bytes: 2 algorithm bytes, 8 for the key id and 32 for the Ed25519 key.
  if (!raw || raw->size() != 42) {
    r.error = "public key line is not a minisign key";
    return r;
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    r.error = "public key is not an Ed25519 minisign key";
    return r;
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  r.key = key;
  return r;
}

PublicKeyParse parse_public_key_base64(std::string_view text) {
  // The bound applies to the encoded text; parse_public_key_file checks the decoded file again.
  if (text.size() > kMaxFileBytes) return {std::nullopt, "public key too large"};
  const auto file = base64_decode(text);
  if (!file) return {std::nullopt, "public key is not base64"};
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

SignatureParse parse_signature_file(std::string_view text) {
  SignatureParse r;
  if (text.size() > kMaxFileBytes) {
    r.error = "signature file too large";
    return r;
  }
  const auto lines = lines_of(text);
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    r.error = "signature is not a minisign signature file";
    return r;
  }
  const auto raw = base64_decode(lines[1]);
  // 74 bytes: 2 algorithm bytes, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) {
    r.error = "signature line is not a minisign signature";
    return r;
  }
  MinisignSignature sig;
  // "ED" marks a signature over a hash of the data, checked in verify_minisign; "Ed" marks one
  // over the data itself.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    r.error = "signature uses an unknown algorithm";
    return r;
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    r.error = "global signature line is not a signature";
    return r;
  }
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  r.signature = std::move(sig);
  return r;
}

SignatureParse parse_signature_base64(std::string_view text) {
  // The encoded text may be twice the file bound, yet the decoded file must still fit
  // parse_signature_file's own limit.
  if (text.size() > kMaxFileBytes * 2) return {std::nullopt, "signature too large"};
  const auto file = base64_decode(text);
  if (!file) return {std::nullopt, "signature is not base64"};
  return parse_signature_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::optional<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                                           std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return "the signature library cannot be initialised";
  // Compared first, so a wrong key gives a readable message with both ids instead of a bare
  // verification failure.
  if (sig.key_id != key.key_id) {
    return "signature key id " + key_id_text(sig.key_id) + " does not match the public key " +
           key_id_text(key.key_id);
  }
  int ok = -1;
  if (sig.prehashed) {
    // Hashes the data with libsodium's unkeyed generic hash at its maximum output length; the
    // signature is then checked against that hash.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    crypto_generichash_update(&state, data.data(), data.size());
    crypto_generichash_final(&state, hash.data(), hash.size());
    ok = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (ok != 0) return "signature verification failed";
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so a
  // changed comment fails even when the data signature holds.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return "trusted comment signature verification failed";
  }
  return std::nullopt;
}

}  // namespace quilvo::modules
