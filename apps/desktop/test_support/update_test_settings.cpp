// The update settings of the update test program (quilvo_update_probe): the
// test's loopback server, its key and its certificate, from the environment
// the test starts it with. Linked in place of the build's own (see
// quilvo_update_settings); the program itself never reads these.
#include <cstdlib>

#include "quilvo/app_config.hpp"

namespace quilvo {

UpdateSettings built_in_update_settings() {
  const auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  UpdateSettings s{env("QUILVO_TEST_UPDATE_ENDPOINT"), env("QUILVO_TEST_MINISIGN_PUBKEY"), std::nullopt};
  if (const std::string ca = env("QUILVO_TEST_UPDATE_CA"); !ca.empty()) s.ca_file = ca;
  return s;
}

}  // namespace quilvo
