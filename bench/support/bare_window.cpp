// The floor of the console's start: a bare Qt WebEngine window of the same size and engine
// flags, with a persistent profile like the console's, showing a page that marks itself ready.
// scripts/bench-startup times it beside the console.
#include <QApplication>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  std::string flags =
      "--disable-background-networking --disable-component-update --disable-domain-reliability "
      "--disable-sync --no-pings --disable-breakpad";
  if (const char* existing = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"); existing && *existing)
    flags = std::string(existing) + " " + flags;
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  auto* profile = new QWebEngineProfile(QStringLiteral("main"));
  const QString dir = QStringLiteral("/corvane-bare-window/webview");
  profile->setPersistentStoragePath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + dir);
  profile->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + dir);
  QWebEngineView view;
  view.setPage(new QWebEnginePage(profile, &view));
  view.resize(1000, 640);
  view.setHtml(QStringLiteral("<!doctype html><html><body><form><input name=\"email\"></form>"
                              "<script>document.documentElement.dataset.ready = 'true';</script></body></html>"));
  view.show();
  const int status = QApplication::exec();
  delete view.page();
  delete profile;
  return status;
}
