/*
 * Builds the shared fixture for the updater tests: file helpers, minisign keys and signatures, a
 * self-signed loopback certificate, gzip tar archives built with libarchive, an HTTPS loopback
 * server with per-path routes and hit counts, and World, which wires an UpdatesApp to that server,
 * a temporary install folder and an engine channel. Keys and certificate are made once per process
 * by material() through the minisign and openssl command-line tools, and a global gtest
 * environment removes their folder after the tests. A World publishes a manifest naming a served
 * archive, and tests read back what the app sent through statuses(), which keeps every status seen
 * so far.
 */
#include "update_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "quilvo/modules/manifest.hpp"
#include "sound_core/log.hpp"

namespace quilvo::modules::test {
namespace {

// Quiet standard output for the whole binary; captures still see every line.
const bool quiet = [] {
  sound_core::log::set_stdout(false);
  return true;
}();

// Output is discarded; a non-zero status adds a gtest failure but does not stop the test, so later
// steps may meet missing files.
void run(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << cmd;
}

// Padded base64: each full 3 bytes become 4 characters, and a 1- or 2-byte tail is padded with two
// or one '='; for example 4 input bytes give one full group plus a 1-byte tail, 8 characters
// ending in '=='.
std::string base64(const std::string& text) {
  static constexpr char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
    out += {tab[v >> 18], tab[(v >> 12) & 63], tab[(v >> 6) & 63], tab[v & 63]};
  }
  if (i + 1 == text.size()) {
    const unsigned v = (unsigned char)text[i] << 16;
    out += {tab[v >> 18], tab[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
    out += {tab[v >> 18], tab[(v >> 12) & 63], tab[(v >> 6) & 63], '='};
  }
  return out;
}

// Makes a password-less (-W) minisign key pair in dir and keeps the whole public key file's text
// base64-encoded, which World passes as the updater's pubkey.
Keys make_keys(const fs::path& dir, const std::string& name) {
  Keys k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run("minisign -G -W -p '" + k.pub.string() + "' -s '" + k.sec.string() + "'");
  k.pub_base64 = base64(text_of(k.pub));
  return k;
}

// libarchive write callback: appends each block to the Bytes given as client data and reports all
// n bytes as written.
la_ssize_t append_out(archive*, void* client, const void* buf, size_t n) {
  auto* out = static_cast<Bytes*>(client);
  out->insert(out->end(), static_cast<const std::uint8_t*>(buf), static_cast<const std::uint8_t*>(buf) + n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& data, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  fs::permissions(path, perms);
}

std::string text_of(const fs::path& path) {
  const auto b = read_file(path);
  return std::string(b.begin(), b.end());
}

namespace {

// Set when material() first builds, so the environment teardown can find the folder; stays null if
// no test asked for material.
Material* g_material = nullptr;

// The material lives to the end of the process (late threads may still
// read it), but its folder goes once the tests are done.
class MaterialFolderRemoval : public ::testing::Environment {
 public:
  // The error_code overload swallows removal errors, so a partly removed folder does not fail the
  // run.
  void TearDown() override {
    if (g_material == nullptr) return;
    std::error_code ec;
    fs::remove_all(g_material->dir.path(), ec);
  }
};
const auto* const material_folder_removal = ::testing::AddGlobalTestEnvironment(new MaterialFolderRemoval);

}  // namespace

// Built on first call through a static local, so concurrent first calls make it once; the object
// is never deleted.
const Material& material() {
  static Material* m = [] {
    auto* made = new Material;
    g_material = made;
    made->good = make_keys(made->dir.path(), "good");
    made->other = make_keys(made->dir.path(), "other");
    made->cert = made->dir.path() / "cert.pem";
    made->cert_key = made->dir.path() / "cert.key";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
        made->cert_key.string() + "' -out '" + made->cert.string() + "'");
    return made;
  }();
  return *m;
}

// Signs through a temporary file with the secret key; legacy adds -l. Returns the .minisig file's
// text, whose trusted comment is 'quilvo test'.
std::string sign_file_text(const Keys& keys, const Bytes& data, bool legacy) {
  TempDir dir;
  const auto file = dir.path() / "payload";
  write_file(file, data);
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + keys.sec.string() + "' -m '" + file.string() +
      "' -x '" + file.string() + ".minisig' -t 'quilvo test'");
  return text_of(file.string() + ".minisig");
}

std::string sign(const Keys& keys, const Bytes& data, bool legacy) {
  return base64(sign_file_text(keys, data, legacy));
}

// Writes the entries into an in-memory gzip tar; a last-block size of 1 leaves the final block
// unpadded.
Bytes make_tar_gz(const std::vector<TarEntry>& entries) {
  Bytes out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_out, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      // A hardlink entry keeps the regular-file type with a link target and no data.
      case TarEntry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case TarEntry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    // Only regular files with content write data; every other kind has size zero.
    if (e.kind == TarEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Bin/quilvo is a relative symlink to lib/quilvo/quilvo, a script printing the version that
// installed_version() reads back.
Bytes bundle_archive(const std::string& version) {
  return make_tar_gz({
      {"./", TarEntry::Dir, "", 0755},
      {"./bin", TarEntry::Dir, "", 0755},
      {"./bin/quilvo", TarEntry::Symlink, "../lib/quilvo/quilvo"},
      {"./lib", TarEntry::Dir, "", 0755},
      {"./lib/quilvo", TarEntry::Dir, "", 0755},
      {"./lib/quilvo/quilvo", TarEntry::File, "#!/bin/sh\necho quilvo " + version + "\n", 0755},
  });
}

// ---- server ----------------------------------------------------------------------

Server::Server() : svr_(material().cert.c_str(), material().cert_key.c_str()) {
  // Every request counts a hit, even unrouted ones; the handler is copied under the lock and run
  // outside it, so a handler in hold() does not block route() or hits().
  svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      ++hits_[req.path];
      if (auto it = routes_.find(req.path); it != routes_.end()) h = it->second;
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 404;
    }
  });
  // Binding before the listener thread starts fixes the port, so url() works as soon as the
  // constructor returns.
  port = svr_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  if (!eventually([this] { return svr_.is_running(); })) ADD_FAILURE() << "loopback server did not start";
}

Server::~Server() {
  // Set first so a handler waiting in hold() returns and stop() plus join() can finish.
  releasing = true;
  svr_.stop();
  thread_.join();
}

std::string Server::url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

void Server::route(const std::string& path, Handler handler) {
  std::lock_guard lk(mu_);
  routes_[path] = std::move(handler);
}

void Server::serve(const std::string& path, Bytes body, int status) {
  route(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(std::string(body.begin(), body.end()), "application/octet-stream");
  });
}

int Server::hits(const std::string& path) {
  std::lock_guard lk(mu_);
  // operator[] gives zero for a path never requested.
  return hits_[path];
}

// Sleeps in 10 ms steps up to limit, leaving early once releasing is set.
void Server::hold(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!releasing && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- world -----------------------------------------------------------------------

UpdaterOptions World::test_options() {
  UpdaterOptions o;
  o.manifest_limits = {std::chrono::seconds(3), std::chrono::seconds(5), 1, std::chrono::seconds(5), 64 * 1024};
  o.archive_limits = {std::chrono::seconds(3), std::chrono::seconds(20), 1000, std::chrono::seconds(1), 1 << 20};
  o.gate_limits = {std::chrono::seconds(3), std::chrono::milliseconds(1500), 1, std::chrono::seconds(5), 64 * 1024};
  return o;
}

UpdateTimings World::test_timings() {
  const auto hour = std::chrono::hours(1);
  // All five intervals are an hour, so periodic work waits unless a test shortens a field, as the
  // stale-bundle tests do with watch_interval.
  return {hour, hour, hour, hour, hour};
}

World::World(UpdaterOptions options, UpdateTimings timings, bool register_engine) {
  // The executable sits at prefix/lib/quilvo/quilvo, the layout bundle_archive() produces, and
  // reports 1.0.2 for installed_version().
  bundle = tmp.path() / "prefix" / "lib" / "quilvo";
  exe = bundle / "quilvo";
  write_file(exe, bytes_of("#!/bin/sh\necho quilvo 1.0.2\n"), fs::perms(0755));
  auto [s, r] = sound_core::make_channel<sound_core::EngineMessage>();
  tx.emplace(std::move(s));
  rx.emplace(std::move(r));
  AppConfig config = make_app_config();
  config.plugins["updater"] = {{"endpoints", nlohmann::json::array({server.url("/quilvo/latest.json")})},
                               {"pubkey", material().good.pub_base64}};
  // The app checks the loopback server against the self-signed certificate made by material().
  options.ca_file = material().cert;
  ShellSeams seams;
  // With register_engine false the app gets no engine sender, so no status reaches the channel.
  seams.engine_sender = [this, register_engine]() -> std::optional<sound_core::EngineSender> {
    if (!register_engine) return std::nullopt;
    return *tx;
  };
  seams.check_updates_enabled = [this] { return check_updates.load(); };
  seams.restart = [this] { ++restarts; };
  app = UpdatesApp::create(std::move(config), std::move(seams), exe, bundle, std::move(options), timings);
}

World::~World() {
  // Releasing held handlers before stopping tasks keeps an in-flight request from using up the
  // ten-second stop wait.
  server.releasing = true;
  EXPECT_TRUE(stop_update_tasks(*app, std::chrono::seconds(10)));
}

// Serves the archive and a manifest naming it for this platform; the new manifest replaces any
// earlier one.
void World::publish(const std::string& version, const Bytes& archive, const std::string& signature) {
  const std::string path = "/quilvo/quilvo-" + version + ".tar.gz";
  server.serve(path, archive);
  nlohmann::json manifest = {{"version", version},
                             {"platforms", {{current_platform(), {{"url", server.url(path)}, {"signature", signature}}}}}};
  server.serve("/quilvo/latest.json", bytes_of(manifest.dump()));
}

void World::publish_signed(const std::string& version) {
  const auto archive = bundle_archive(version);
  publish(version, archive, sign(material().good, archive));
}

// Drains everything queued, keeps only ShellStatus messages and returns the whole history, so
// back() is the newest.
std::vector<sound_core::ShellStatus> World::statuses() {
  for (;;) {
    auto got = rx->try_recv();
    if (got.status != sound_core::RecvStatus::Value) break;
    if (auto* s = std::get_if<sound_core::ShellStatus>(&got.value->value)) seen.push_back(*s);
  }
  return seen;
}

std::optional<UpdateOffer> World::last() {
  std::lock_guard lk(app->updater.last_mu);
  return app->updater.last;
}

// True when staging holds version and its bytes are present exactly when with_bytes asks.
bool World::staging_holds(const std::string& version, bool with_bytes) {
  auto lk = lock_staging(app->updater);
  const auto& s = app->updater.staging;
  return s && s->version == version && s->bytes.has_value() == with_bytes;
}

bool World::staging_empty() {
  auto lk = lock_staging(app->updater);
  return !app->updater.staging;
}

// For a line 'echo quilvo 1.0.2' it returns '1.0.2'; with no such line it returns an empty string.
std::string World::installed_version() {
  const std::string text = text_of(exe);
  const auto at = text.find("echo quilvo ");
  if (at == std::string::npos) return "";
  const auto from = at + std::string_view("echo quilvo ").size();
  return text.substr(from, text.find('\n', from) - from);
}

}  // namespace quilvo::modules::test
