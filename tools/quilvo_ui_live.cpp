// The user-interface module on its own, for trying the chrome by hand or
// under Xvfb: a stand-in shell feeds it a state document and answers its
// events ("toggleMic" flips the microphone badge, "setMaster" moves the
// level, "panel" and the rest are printed). Volume keys are not consumed.
//
//   build/default/tools/quilvo_ui_live [STATE.json]
#include <QApplication>
#include <QFile>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "quilvo_ui.h"

namespace {

nlohmann::json g_doc;

void publish() {
  const std::string text = g_doc.dump();
  quilvo_ui_update(text.c_str());
}

void on_command(const char* event) {
  std::printf("event %s\n", event);
  std::fflush(stdout);
  const auto e = nlohmann::json::parse(event, nullptr, false);
  if (!e.is_object() || !e.contains("type") || !e["type"].is_string()) return;
  const std::string type = e["type"];
  if (type == "quit") {
    QCoreApplication::quit();
  } else if (type == "toggleMic") {
    g_doc["mic"]["muted"] = !g_doc["mic"]["muted"].get<bool>();
    publish();
  } else if (type == "setMaster" && e.contains("fraction") && e["fraction"].is_number()) {
    g_doc["master"]["fraction"] = e["fraction"];
    publish();
  } else if (type == "toggleMasterMute") {
    g_doc["master"]["muted"] = !g_doc["master"]["muted"].get<bool>();
    publish();
  }
}

bool on_key(int32_t code, bool down) {
  std::printf("key %d %s\n", code, down ? "down" : "up");
  std::fflush(stdout);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QFile in(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(QUILVO_DEMO_DOC));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(in.fileName()));
    return 1;
  }
  g_doc = nlohmann::json::parse(in.readAll().toStdString(), nullptr, false);
  if (!g_doc.is_object()) {
    std::fprintf(stderr, "not a JSON object\n");
    return 1;
  }
  quilvo_ui_start(on_command, on_key);
  publish();
  // QUILVO_LIVE_OPEN: open the panel at start, as the shell does for a second launch.
  if (qEnvironmentVariableIsSet("QUILVO_LIVE_OPEN")) quilvo_ui_command(R"({"cmd":"togglePanel"})");
  return app.exec();
}
