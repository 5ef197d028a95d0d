/*
 * Tests the autostart entry that XdgAutostart writes into a folder, checking its exact text, its
 * on/off state as read back, and its errors. The helpers read a file, list a folder, and parse an
 * Exec value the way a desktop launcher would, so the written command can be checked argument by
 * argument. One test runs the entry through GLib's gio launcher. Another drives the entry through
 * sync_desktop_settings. The last checks how the default folder comes from XDG_CONFIG_HOME and
 * HOME.
 */
#include "modules/settings_hook/autostart.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/settings_hook/settings_hook.hpp"
#include "sound_core/settings/settings.hpp"
#include "xvfb_server.hpp"
#include "quilvo_test/child.hpp"
#include "quilvo_test/wait.hpp"

namespace quilvo {
namespace {

namespace fs = std::filesystem;

// A unique folder under the system temporary directory, made by mkdtemp filling in the XXXXXX; the
// whole tree is removed on destruction, with errors ignored through the error_code.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "quilvo-autostart-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whole contents of a file; a file that cannot be opened gives an empty string, which the wait on
// the launcher's output relies on.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted so that comparisons do not depend on directory order; throws if the folder does not
// exist.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The Exec value as a launcher reads it: the entry's string escapes first,
// then the quoting, then "%%" as "%".
std::vector<std::string> parse_exec(std::string_view value) {
  // First pass: string escapes, e.g. "\s" becomes a space; any other escaped character stands for
  // itself, so "\\" gives one backslash, and a trailing lone backslash is kept.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      unescaped += value[i];
    }
  }
  // Second pass: split on spaces outside double quotes; `any` marks that an argument has begun, so
  // `""` gives an empty argument while runs of spaces give none.
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < unescaped.size()) {
        cur += unescaped[++i];
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) args.push_back(cur);
  for (auto& a : args) {
    // Each "%%" loses one "%", and ++p steps past the one left, so "%%%%" becomes "%%" rather than
    // "%".
    for (std::size_t p = 0; (p = a.find("%%", p)) != std::string::npos; ++p) a.erase(p, 1);
  }
  return args;
}

// Text after "Exec=" on the first line that starts with it, in whatever group; empty when there is
// none.
std::string exec_value(const std::string& entry) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  return {};
}

TEST(Autostart, EnableDisableAndTheEntriesStateFromOutside) {
  ScratchDir scratch;
  XdgAutostart agent(scratch.path() / "autostart", "/opt/quilvo/bin/quilvo");
  // `enabled` is optional: false here, while an unreadable state leaves it empty.
  EXPECT_EQ(agent.is_enabled().enabled, false);  // no folder yet
  ASSERT_EQ(agent.enable(), "");
  EXPECT_EQ(agent.is_enabled().enabled, true);
  EXPECT_EQ(read(agent.entry_path()),
            "[Desktop Entry]\nType=Application\nName=Quilvo\nExec=\"/opt/quilvo/bin/quilvo\" --login\n");
  // Only the entry is in the folder, so the temporary file was renamed or removed.
  EXPECT_EQ(names_in(agent.entry_path().parent_path()), std::vector<std::string>{"com.morrant.quilvo.desktop"})
      << "no temporary file left";

  // A session's settings switch the entry off without removing it.
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    // Appended after the last group header, [Desktop Entry], so the key is the entry's; enable()
    // then rewrites the entry without it.
    std::ofstream(agent.entry_path(), std::ios::app) << off;
    EXPECT_EQ(agent.is_enabled().enabled, false) << off;
    ASSERT_EQ(agent.enable(), "");
    EXPECT_EQ(agent.is_enabled().enabled, true);
  }
  // The same keys in another group are not the entry's.
  std::ofstream(agent.entry_path(), std::ios::app) << "[Desktop Action x]\nHidden=true\n";
  EXPECT_EQ(agent.is_enabled().enabled, true);

  ASSERT_EQ(agent.disable(), "");
  EXPECT_EQ(agent.is_enabled().enabled, false);
  // Disabling an absent entry still reports success as an empty string.
  EXPECT_EQ(agent.disable(), "");  // already gone
}

TEST(Autostart, UnreadableStateAndFailedWritesAreErrors) {
  ScratchDir scratch;
  XdgAutostart agent(scratch.path(), "/usr/bin/quilvo");
  // A directory where the entry should be cannot be read as an entry, so the state has no value
  // and comes with an error.
  fs::create_directory(agent.entry_path());  // a folder in the entry's place
  const auto q = agent.is_enabled();
  EXPECT_FALSE(q.enabled.has_value());
  EXPECT_NE(q.error, "");

  // A path component is a regular file, so the folder cannot be created and enable() must report
  // an error.
  XdgAutostart blocked(scratch.path() / "file" / "autostart", "/usr/bin/quilvo");
  std::ofstream(scratch.path() / "file") << "x";
  EXPECT_NE(blocked.enable(), "");

  // A control character in the executable's path is refused before anything is written.
  XdgAutostart bad_path(scratch.path() / "a", "/opt/q\x01uilvo");
  EXPECT_EQ(bad_path.enable(), "the executable's path cannot stand in an autostart entry");
  EXPECT_FALSE(fs::exists(bad_path.entry_path()));
}

// Whatever was planted where the entry's temporary file used to be written
// neither redirects nor blocks nor stops writing the entry. Written in a
// child so that a FIFO opened for writing cannot hang the suite.
TEST(Autostart, NothingPlantedAtATemporaryNameRedirectsBlocksOrStopsTheEntry) {
  ScratchDir scratch;
  XdgAutostart agent(scratch.path(), "/opt/quilvo/bin/quilvo");
  // The temporary name is the entry's name plus ".tmp".
  const fs::path planted = agent.entry_path().string() + ".tmp";
  const fs::path notes = scratch.path() / "notes.txt";
  const struct {
    const char* label;
    std::function<void()> plant;
    fs::file_type stays;
  } cases[] = {
      {"hard link to the user's notes", [&] { fs::create_hard_link(notes, planted); }, fs::file_type::regular},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"folder", [&] { fs::create_directory(planted); }, fs::file_type::directory},
      {"symbolic link to the user's notes", [&] { fs::create_symlink(notes, planted); }, fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from no planted file, no entry, and fresh notes.
    fs::remove_all(planted);
    fs::remove(agent.entry_path());
    std::ofstream(notes, std::ios::trunc) << "my notes\n";
    c.plant();
    EXPECT_EQ(quilvo_test::in_child([&] { return agent.enable().empty() ? 0 : 1; }), 0) << "failed or hung";
    EXPECT_EQ(read(agent.entry_path()),
              "[Desktop Entry]\nType=Application\nName=Quilvo\nExec=\"/opt/quilvo/bin/quilvo\" --login\n");
    EXPECT_EQ(read(notes), "my notes\n");
    // symlink_status keeps the link itself from being followed: whatever was planted stays,
    // untouched and of the same type.
    EXPECT_EQ(fs::symlink_status(planted).type(), c.stays);
    // The ".tmp" name is still present, so the entry was written by some other path than that
    // name.
    EXPECT_EQ(names_in(scratch.path()),
              (std::vector<std::string>{"com.morrant.quilvo.desktop", "com.morrant.quilvo.desktop.tmp", "notes.txt"}));
  }
}

// A path with a space, quotes, "%", "$", a backtick and backslashes.
const std::string awkward_dir = "Quilvo \"beta\" 100% $HOME `x` a\\b 'q'";

TEST(Autostart, ExecLineReadsBackAsTheSameArguments) {
  ScratchDir scratch;
  // The executable need not exist; only the Exec text is checked.
  const std::string exe = (scratch.path() / awkward_dir / "quilvo").string();
  XdgAutostart agent(scratch.path() / "autostart", exe);
  ASSERT_EQ(agent.enable(), "");
  EXPECT_EQ(parse_exec(exec_value(read(agent.entry_path()))), (std::vector<std::string>{exe, "--login"}));
  // Tab and newline must survive quoting and the entry's string escapes.
  EXPECT_EQ(parse_exec(exec_value("Exec=" + quote_exec_argument("tab\there\nnewline"))),
            std::vector<std::string>{"tab\there\nnewline"});
}

// GLib's launcher, where installed, runs the entry: the program started is
// exactly ours, with "--login". GLib looks for the program before it expands
// "%%", so this path has no "%".
TEST(Autostart, DesktopLauncherStartsThisProgram) {
  const auto gio = platform::keys::testing::find_in_path("gio");
  if (gio.empty()) GTEST_SKIP() << "gio is not installed";
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "Quilvo \"beta\" $HOME `x` a\\b 'q'";
  fs::create_directories(dir);
  const fs::path out = scratch.path() / "argv.txt";
  const fs::path exe = dir / "quilvo";
  // The script writes $0 and then each argument, one per line, to the output file.
  std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << "'\n";
  fs::permissions(exe, fs::perms::owner_all);
  XdgAutostart agent(scratch.path() / "autostart", exe.string());
  ASSERT_EQ(agent.enable(), "");

  // The child replaces itself with "gio launch" on the entry; 127 reports a failed exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(gio.c_str(), "gio", "launch", agent.entry_path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The launched program may still be running when gio returns, so wait for its output; a timeout
  // shows up in the next check.
  quilvo_test::eventually([&] { return !read(out).empty(); });
  // $0 is the exact path, so gio started this script and no other.
  EXPECT_EQ(read(out), exe.string() + "\n--login\n");
}

// The settings hook with the real entry: off removes it, on writes it again,
// and one removed by hand comes back at the next save while the setting is on.
TEST(Autostart, SettingsHookKeepsTheEntryInStep) {
  ScratchDir scratch;
  const std::string exe = "/opt/quilvo/bin/quilvo";
  auto agent = std::make_shared<XdgAutostart>(scratch.path() / "autostart", exe);
  auto env = std::make_shared<SettingsHookEnv>();
  env->launch_agent = agent;
  const std::shared_ptr<const SettingsHookEnv> hook = env;
  sound_core::Settings on;
  // The only difference from the defaults is open_at_login, which must default to on, since the
  // first sync writes the entry.
  sound_core::Settings off = on;
  off.open_at_login = false;

  // No previous settings: the first call.
  sync_desktop_settings(hook, std::nullopt, on);
  ASSERT_TRUE(fs::exists(agent->entry_path()));
  EXPECT_EQ(parse_exec(exec_value(read(agent->entry_path()))),
            (std::vector<std::string>{exe, "--login"}));
  sync_desktop_settings(hook, on, off);
  EXPECT_FALSE(fs::exists(agent->entry_path()));
  sync_desktop_settings(hook, off, on);
  EXPECT_TRUE(fs::exists(agent->entry_path()));
  fs::remove(agent->entry_path());
  // Unchanged settings still write back an entry that has gone missing.
  sync_desktop_settings(hook, on, on);
  EXPECT_TRUE(fs::exists(agent->entry_path()));
}

TEST(Autostart, FolderFromTheEnvironment) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved_config ? saved_config : "";
  const char* saved_home = std::getenv("HOME");
  const std::string keep_home = saved_home ? saved_home : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // An absolute XDG_CONFIG_HOME is used, with "autostart" appended.
  EXPECT_EQ(default_autostart_dir(), fs::path("/cfg/autostart"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // invalid: ignored
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_CONFIG_HOME falls back to HOME/.config.
  EXPECT_EQ(default_autostart_dir(), fs::path("/home/u/.config/autostart"));
  if (saved_config) {
    ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  if (saved_home) ::setenv("HOME", keep_home.c_str(), 1);
}

}  // namespace
}  // namespace quilvo
