#pragma once
// Shared set-up of the update tests: keys, a certificate, archives and a
// loopback HTTPS server, all made at test time.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quilvo/modules/updates.hpp"
#include "sound_core/engine/engine_channel.hpp"
#include "quilvo_test/wait.hpp"
#include "temp_dir.hpp"

namespace quilvo::modules::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Named so that a folder left behind says it was an update test's.
struct TempDir : shell_test::TempDir {
  TempDir() : shell_test::TempDir("quilvo-updates") {}
};

Bytes bytes_of(std::string_view text);
Bytes read_file(const fs::path& path);
void write_file(const fs::path& path, const Bytes& data, fs::perms perms = fs::perms(0644));
std::string text_of(const fs::path& path);

using quilvo_test::eventually;

struct Keys {
  fs::path pub;
  fs::path sec;
  std::string pub_base64;  // the configuration's form
};

// Process-wide material, made once: the trusted key, a second key and a
// self-signed certificate for 127.0.0.1.
struct Material {
  TempDir dir;
  Keys good;
  Keys other;
  fs::path cert;
  fs::path cert_key;
};
const Material& material();

// base64 of the .minisig file of `data` signed with `keys`.
std::string sign(const Keys& keys, const Bytes& data, bool legacy = false);
// The .minisig file text itself.
std::string sign_file_text(const Keys& keys, const Bytes& data, bool legacy = false);

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = File;
  std::string data;  // file contents, or the link target
  int mode = 0644;
};
Bytes make_tar_gz(const std::vector<TarEntry>& entries);
// A release of the given version as cmake --install lays it out: the
// executable lib/quilvo/quilvo (a script that names the version) and the
// link bin/quilvo.
Bytes bundle_archive(const std::string& version);

class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  Server();
  ~Server();
  std::string url(const std::string& path) const;
  void route(const std::string& path, Handler handler);
  void serve(const std::string& path, Bytes body, int status = 200);
  int hits(const std::string& path);
  // Ends handlers that wait (stalls, gates) so the server can stop.
  std::atomic<bool> releasing{false};
  // Waits, checking `releasing`, up to `limit`.
  void hold(std::chrono::milliseconds limit);
  int port = 0;

 private:
  httplib::SSLServer svr_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
};

// One application of the update module against a loopback server, with a
// bundle installed in a prefix in a temporary folder and a channel standing in for the
// engine.
struct World {
  TempDir tmp;
  Server server;
  fs::path bundle;
  fs::path exe;
  std::optional<sound_core::Receiver<sound_core::EngineMessage>> rx;
  std::optional<sound_core::EngineSender> tx;
  std::atomic<int> restarts{0};
  std::atomic<bool> check_updates{true};
  std::vector<sound_core::ShellStatus> seen;
  std::shared_ptr<UpdatesApp> app;

  explicit World(UpdaterOptions options = test_options(), UpdateTimings timings = test_timings(),
                 bool register_engine = true);
  ~World();

  static UpdaterOptions test_options();
  static UpdateTimings test_timings();  // every wait an hour: tests call passes themselves

  // Serves latest.json for `version` with its archive at /quilvo/quilvo-<v>.tar.gz.
  void publish(const std::string& version, const Bytes& archive, const std::string& signature);
  void publish_signed(const std::string& version);
  // Every ShellStatus sent so far, oldest first.
  std::vector<sound_core::ShellStatus> statuses();
  std::optional<UpdateOffer> last();
  bool staging_holds(const std::string& version, bool with_bytes);
  bool staging_empty();
  std::string installed_version();
};

}  // namespace quilvo::modules::test
