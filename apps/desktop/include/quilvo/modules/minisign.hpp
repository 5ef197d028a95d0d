#pragma once
// minisign public keys and signatures (Ed25519 over the file, or over its
// BLAKE2b-512 hash for prehashed signatures), read strictly and verified
// with libsodium.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilvo::modules {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signed the BLAKE2b-512 hash; "Ed": the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

struct PublicKeyParse {
  std::optional<MinisignPublicKey> key;
  std::string error;
  explicit operator bool() const { return key.has_value(); }
};

struct SignatureParse {
  std::optional<MinisignSignature> signature;
  std::string error;
  explicit operator bool() const { return signature.has_value(); }
};

// The text of a public-key file: an untrusted comment line and the key line
// (a bare key line is taken too).
PublicKeyParse parse_public_key_file(std::string_view text);
// The configuration's form: the base64 text of a public-key file.
PublicKeyParse parse_public_key_base64(std::string_view text);

// The text of a .minisig file: untrusted comment, signature, trusted
// comment, global signature, one per line.
SignatureParse parse_signature_file(std::string_view text);
// The manifest's form: the base64 text of a .minisig file.
SignatureParse parse_signature_base64(std::string_view text);

// Key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// None when `data` is signed by `key` and the trusted comment is intact;
// otherwise why not.
std::optional<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                           std::span<const std::uint8_t> data);

}  // namespace quilvo::modules
