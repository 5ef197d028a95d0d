// The update settings of this build, from the CMake cache settings of the
// same names. Alone in their own library so that a test program can link its
// own definition in their place; the program itself always has these.
#include <string_view>

#include "quilvo/app_config.hpp"

namespace quilvo {
namespace {

constexpr std::string_view kUpdateEndpoint = QUILVO_UPDATE_ENDPOINT;
constexpr std::string_view kMinisignPubkey = QUILVO_MINISIGN_PUBKEY;

// A wrong or empty build setting is caught when building, not by the first
// update check in the field (CMake refuses it first when configuring).
static_assert(kUpdateEndpoint.starts_with("https://") && kUpdateEndpoint.ends_with("/quilvo/latest.json"),
              "QUILVO_UPDATE_ENDPOINT must be an https:// address ending in /quilvo/latest.json");
static_assert(kMinisignPubkey.size() == 152,
              "QUILVO_MINISIGN_PUBKEY must be the 152-character base64 text of a minisign public-key file");

}  // namespace

UpdateSettings built_in_update_settings() {
  return {std::string(kUpdateEndpoint), std::string(kMinisignPubkey), std::nullopt};
}

}  // namespace quilvo
