// The desktop shell: one Qt WebEngine window showing the embedded front end, the command
// bridge over QWebChannel, the hand-over socket for second starts, and the run events.
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLayout>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QQuickWindow>
#include <QResizeEvent>
#include <QRunnable>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shell/trusted_navigation.hpp"
#include "shell/webview_settings.hpp"
#include "diagnostics/log.hpp"
#include "foundation/json_fwd.hpp"
#include "shell/asset_table.hpp"
#include "shell/font_aliases.hpp"
#include "shell/instance_guard.hpp"
#include "shell/page_event_queue.hpp"
#include "shell/shell_plugins.hpp"
#include "shell/window_drawing.hpp"
#include "shell/shell_runner.hpp"

namespace corvane::shell {
namespace {

using platform::CommandAnswer;
using platform::RunEvent;
using platform::RunEventKind;

constexpr const char* kWindowTitle = "Corvane Controller";
constexpr int kWindowWidth = 1000;
constexpr int kWindowHeight = 640;
constexpr std::string_view kShellTarget = "tamberlo_lib::shell";
constexpr const char* kDevServerUrl = "http://localhost:5174/";
constexpr int kCloseAnswerTimeoutMs = 15000;
constexpr const char* kSystemUrlHandler = "xdg-open";

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string utf8(const QString& s) { return s.toStdString(); }

// A delivery to the page (an answer or an event), queued for the window's thread like any job
// but of its own kind, so the window's first show can let the waiting ones out at once.
class PageDelivery : public QEvent {
 public:
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  explicit PageDelivery(std::function<void()> fn) : QEvent(type()), fn_(std::move(fn)) {}
  void run() { fn_(); }

 private:
  std::function<void()> fn_;
};

// Crosses from any thread into the GUI thread; after shutdown posting fails quietly.
class GuiPoster {
 public:
  explicit GuiPoster(QObject* context) : context_(context) {}

  template <class F>
  bool post(F&& fn) {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) return false;
    return QMetaObject::invokeMethod(context_, std::forward<F>(fn), Qt::QueuedConnection);
  }

  bool post_to_page(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) return false;
    QCoreApplication::postEvent(context_, new PageDelivery(std::move(fn)));
    return true;
  }

  bool open() {
    std::lock_guard lock(mutex_);
    return context_ != nullptr;
  }

  void close() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QObject* context_;
};

// Answers every request of the custom scheme from the table compiled into the program.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const auto table = embedded_front_end();
    const std::string path = utf8(job->requestUrl().path());
    const auto* asset = resolve_asset(table, path.empty() ? "/" : path);
    if (asset == nullptr) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromRawData(reinterpret_cast<const char*>(asset->data),
                                            static_cast<qsizetype>(asset->size)));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(asset->content_type.data(), static_cast<qsizetype>(asset->content_type.size())), buffer);
  }
};

// The object the page talks to. Commands answer through `answered`, never by return value,
// so a slow command never blocks the window's thread.
class CommandBridge : public QObject {
  Q_OBJECT
 public:
  std::function<void(const QString&, const QString&, const QString&)> on_invoke;

  std::function<void(bool)> on_hold_close;
  std::function<void()> on_destroy_window;

  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& argsJson) {
    if (on_invoke) on_invoke(id, command, argsJson);
  }
  // The page asks to be told of close requests first (it saves its work, then destroys).
  Q_INVOKABLE void holdClose(bool hold) {
    if (on_hold_close) on_hold_close(hold);
  }
  Q_INVOKABLE void destroyWindow() {
    if (on_destroy_window) on_destroy_window();
  }
 signals:
  void answered(const QString& id, const QString& kind, const QString& body);
  void delivered(const QString& name, const QString& payloadJson);
  void closeRequested();
};

class AppPage : public QWebEnginePage {
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

  // The page's alert and confirm boxes, when the "dialog" plugin is there.
  std::function<platform::NativeDialogs*()> dialogs;

 protected:
  void javaScriptAlert(const QUrl& origin, const QString& text) override {
    if (auto* d = dialogs ? dialogs() : nullptr) return d->message(kWindowTitle, utf8(text), platform::MessageBoxIcon::info);
    QWebEnginePage::javaScriptAlert(origin, text);
  }
  bool javaScriptConfirm(const QUrl& origin, const QString& text) override {
    if (auto* d = dialogs ? dialogs() : nullptr) return d->ask(kWindowTitle, utf8(text));
    return QWebEnginePage::javaScriptConfirm(origin, text);
  }

  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    NavigationTarget target;
    target.url = utf8(url.toString(QUrl::FullyEncoded));
    target.scheme = utf8(url.scheme());
    if (!url.host().isEmpty()) target.host = utf8(url.host());
    const int default_port = url.scheme() == QLatin1String("https") ? 443 : 80;
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) target.port = url.port(default_port);
    return trusted_navigation_filter(target, navigation_policy());
  }

  // A request for a new window opens nothing, inside or outside the program.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 public:
  bool dev_server = false;

  NavigationPolicy navigation_policy() const {
    static const std::string custom_host = std::string(platform::kAppScheme) + ".localhost";
    return window_navigation_policy(platform::kAppScheme, custom_host, dev_server);
  }
};

class MainWindow : public QWebEngineView {
 public:
  std::function<void()> on_closed;
  std::function<void(bool)> on_focus;
  // True when the close is held for the page to answer.
  std::function<bool()> hold_close;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (hold_close && hold_close()) {
      event->ignore();
      return;
    }
    event->accept();
    if (on_closed) on_closed();
  }

  bool event(QEvent* e) override {
    if (e->type() == QEvent::WindowActivate && on_focus) on_focus(true);
    if (e->type() == QEvent::WindowDeactivate && on_focus) on_focus(false);
    return QWebEngineView::event(e);
  }
};

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The system's boxes: Qt message boxes and file dialogs.
class QtDialogs final : public platform::NativeDialogs {
 public:
  explicit QtDialogs(std::function<QWidget*()> window) : window_(std::move(window)) {}

  void message(std::string_view caption, std::string_view text, platform::MessageBoxIcon icon) override {
    const auto qicon = icon == platform::MessageBoxIcon::error     ? QMessageBox::Critical
                       : icon == platform::MessageBoxIcon::warning ? QMessageBox::Warning
                                                                   : QMessageBox::Information;
    QMessageBox box(qicon, qs(caption), qs(text), QMessageBox::Ok);
    box.exec();
  }

  bool ask(std::string_view caption, std::string_view text) override {
    return QMessageBox::question(window_(), qs(caption), qs(text), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  }

  std::vector<std::string> open(const platform::OpenDialogOptions& o) override {
    const QString title = qs(o.title);
    const QString start = o.default_path ? qs(*o.default_path) : QString();
    std::vector<std::string> out;
    if (o.directory) {
      const QString dir = QFileDialog::getExistingDirectory(window_(), title, start);
      if (!dir.isEmpty()) out.push_back(utf8(dir));
      return out;
    }
    QStringList filters;
    for (const auto& f : o.filters) {
      QStringList patterns;
      for (const auto& ext : f.extensions) patterns << "*." + qs(ext);
      filters << qs(f.name) + " (" + patterns.join(' ') + ")";
    }
    const QString filter = filters.join(";;");
    if (o.multiple) {
      for (const QString& file : QFileDialog::getOpenFileNames(window_(), title, start, filter)) out.push_back(utf8(file));
    } else if (const QString file = QFileDialog::getOpenFileName(window_(), title, start, filter); !file.isEmpty()) {
      out.push_back(utf8(file));
    }
    return out;
  }

 private:
  std::function<QWidget*()> window_;
};

// SIGTERM (the session ending) becomes a byte on this pipe, read by the window's thread.
int g_termination_pipe[2] = {-1, -1};

void on_termination_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_termination_pipe[1], &byte, 1);
}

struct WindowDrawingChoice {
  std::optional<std::string> gl_renderer;
  WindowDrawing drawing = WindowDrawing::opengl;
};

class QtShell final : public QObject, public platform::Shell {
 public:
  QtShell(platform::ShellHooks hooks, const ShellOptions& options, WindowDrawingChoice drawing)
      : hooks_(std::move(hooks)),
        options_(options),
        drawing_(std::move(drawing)),
        poster_(std::make_shared<GuiPoster>(this)) {
    frame_timer_ = new QTimer(this);
    frame_timer_->setSingleShot(true);
    frame_timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(frame_timer_, &QTimer::timeout, this, [this] { deliver_page_events(); });
    dialogs_ = options_.dialogs ? options_.dialogs
                                : std::make_shared<QtDialogs>([this]() -> QWidget* { return window_.data(); });
    const QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) program_argument_ = utf8(arguments.front());
    create_profile();
    create_window();
    if (options_.instance_socket) listen_for_second_starts(*options_.instance_socket);
    QCoreApplication::instance()->installEventFilter(this);
    watch_termination_signal();
  }

  ~QtShell() override {
    if (termination_notifier_) {
      std::signal(SIGTERM, SIG_DFL);
      delete termination_notifier_;
    }
    poster_->close();
    QCoreApplication::instance()->removeEventFilter(this);
    delete window_.data();  // the page must go before its profile
    delete profile_;
  }

  // Before the set-up hooks: the page and its renderer start while they run. The page's calls
  // wait for `finish_set_up`.
  void load_page() {
    if (window_) apply_browser_behavior(*window_, *window_->page());
    const QUrl url = options_.dev_server
                         ? QUrl(kDevServerUrl)
                         : QUrl(qs(platform::kAppScheme) + "://" + qs(platform::kAppHost) + "/");
    window_->load(url);
  }

  // The set-up hooks have run: the settings record goes to the log now in place, and the calls
  // the page made meanwhile (a set-up box runs its own event loop) are served.
  void finish_set_up() {
    if (window_) log_browser_behavior_applied(platform::kMainWindowLabel);
    if (diagnostics::enabled(diagnostics::Level::info, kShellTarget)) {
      diagnostics::log_event(
          diagnostics::Level::info, kShellTarget, "shell.window_drawing", "Window drawing chosen",
          Json{{"gl_renderer", drawing_.gl_renderer ? Json(*drawing_.gl_renderer) : Json(nullptr)},
               {"drawing", std::string(to_string(drawing_.drawing))}});
    }
    set_up_done_ = true;
    for (auto& call : std::exchange(held_calls_, {})) on_invoke(call.id, call.command, call.args);
    // The hidden native window is made now, while the renderer starts, rather than in the moment
    // between the page's load and its first call.
    if (window_) (void)window_->winId();
  }

  void start() {
    poster_->post([this] { run_event(RunEvent{RunEventKind::resumed, std::nullopt}); });
  }

  int exit_code() const { return exit_code_; }

  // The plugins' set-up hooks in their order; the shell's own plugins are switched on here.
  std::expected<void, std::string> set_up_plugins() {
    for (const auto& plugin : hooks_.plugins) {
      if (ShellPlugins::is_shell_plugin(plugin.name)) plugins_->enable(plugin.name);
      if (plugin.setup)
        if (auto ready = plugin.setup(*this); !ready) return ready;
    }
    return {};
  }

  // The loop has ended: the last run event.
  void finish(int status) { run_event(RunEvent{RunEventKind::exit, status}); }

  // platform::Shell

  bool show_main_window() override {
    if (QThread::currentThread() == thread()) return show_and_activate();
    const bool exists = window_alive_.load();
    poster_->post([this] { show_and_activate(); });
    return exists;
  }

  std::expected<void, std::string> emit_event(std::string_view event, std::string payload_json) override {
    return post_event(event, std::make_shared<const TextPayload>(std::move(payload_json)));
  }

  std::expected<void, std::string> emit_event_payload(std::string_view event,
                                                      std::shared_ptr<const platform::EventPayload> payload) override {
    return post_event(event, std::move(payload));
  }

  void request_exit(std::int32_t code) override {
    poster_->post([this, code] { raise_exit_request(code); });
  }

  void message_box(std::string_view caption, std::string_view text, platform::MessageBoxIcon icon) override {
    auto show = [dialogs = dialogs_, caption = std::string(caption), text = std::string(text), icon] {
      dialogs->message(caption, text, icon);
    };
    if (QThread::currentThread() == thread()) {
      show();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // A job dropped at shutdown destroys the promise, which releases the waiter.
    if (!poster_->post([show, done] {
          show();
          done->set_value();
        })) {
      return;
    }
    finished.wait();
  }

  std::expected<void, std::string> allow_file_access(const std::filesystem::path& directory) override {
    return plugins_->file_scope().allow(directory);
  }

  std::string program_argument() const override { return program_argument_; }

 protected:
  bool event(QEvent* event) override {
    if (event->type() != PageDelivery::type()) return QObject::event(event);
    static_cast<PageDelivery*>(event)->run();
    return true;
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
      raise_exit_request(std::nullopt);
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // The text is written on the window's thread, not on the emitting one. Only the first event
  // of a batch wakes the window's thread; the rest join it.
  std::expected<void, std::string> post_event(std::string_view event,
                                              std::shared_ptr<const platform::EventPayload> payload) {
    if (!valid_event_name(event)) return std::unexpected("invalid event name '" + std::string(event) + "'");
    const std::string shut_down = "the shell has shut down";
    if (!poster_->open()) return std::unexpected(shut_down);
    if (!page_events_->push(std::string(event), std::move(payload))) return {};
    if (!poster_->post_to_page([this] { schedule_page_events(); })) return std::unexpected(shut_down);
    return {};
  }

  // The waiting events go now, or at the next frame when a batch left less than a frame ago.
  void schedule_page_events() {
    const auto wait = page_events_->wait(PageEventQueue::Clock::now());
    if (wait <= PageEventQueue::Clock::duration::zero()) {
      deliver_page_events();
      return;
    }
    if (frame_timer_->isActive()) return;
    frame_timer_->start(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }

  void deliver_page_events(std::optional<std::uint64_t> up_to = std::nullopt) {
    auto batch = page_events_->take(PageEventQueue::Clock::now(), up_to);
    if (batch.empty() || !bridge_ || !page_is_trusted()) return;
    for (const auto& e : batch) emit bridge_->delivered(qs(e.name), QString::fromStdString(e.payload->json()));
  }

  void create_profile() {
    // A profile of its own so local storage persists between starts.
    profile_ = new QWebEngineProfile(QStringLiteral("main"));
    const QString id = QStringLiteral("corvane.pellatrope.tamberlo");
    profile_->setPersistentStoragePath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" +
                                       id + "/webview");
    profile_->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/" + id +
                           "/webview");
    profile_->installUrlSchemeHandler(QByteArray(platform::kAppScheme.data(), platform::kAppScheme.size()),
                                      new AssetSchemeHandler(profile_));
    alias_missing_fonts();
    QObject::connect(profile_, &QWebEngineProfile::downloadRequested, profile_,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });

    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (channel_js.open(QIODevice::ReadOnly)) {
      QWebEngineScript script;
      script.setName(QStringLiteral("qwebchannel"));
      script.setSourceCode(QString::fromUtf8(channel_js.readAll()));
      script.setInjectionPoint(QWebEngineScript::DocumentCreation);
      script.setWorldId(QWebEngineScript::MainWorld);
      script.setRunsOnSubFrames(false);
      profile_->scripts()->insert(script);
    } else {
      diagnostics::log_event(diagnostics::Level::error, kShellTarget, "shell.bridge",
                             "Failed to load the web channel script", Json::object());
    }
  }

  // Before the page starts: its first layout would otherwise ask for each missing family of its
  // font stack once per size and weight.
  void alias_missing_fonts() {
    const std::string fallback = utf8(profile_->settings()->fontFamily(QWebEngineSettings::SansSerifFont));
    const auto added = alias_missing_font_families(kFrontEndSansFamilies, fallback);
    if (!added) {
      diagnostics::log_event(diagnostics::Level::warn, kShellTarget, "shell.fonts",
                             "Could not alias the font families this system lacks", Json{{"error", added.error()}});
    }
  }

  void create_window() {
    auto* window = new MainWindow();
    window_ = window;
    window_alive_ = true;
    window->setWindowTitle(kWindowTitle);
    window->resize(kWindowWidth, kWindowHeight);
    window->setMinimumSize(kWindowWidth, kWindowHeight);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Decoding the icon first loads the image plugins: milliseconds that need not come before
    // the page's load, so it is decoded aside and set once ready (long before the first show).
    if (const auto* icon = find_asset(embedded_front_end(), "/favicon.png")) {
      QThreadPool::globalInstance()->start([this, poster = poster_, icon] {
        QImage image;
        if (!image.loadFromData(icon->data, static_cast<qsizetype>(icon->size))) return;
        poster->post([this, image] {
          if (window_) window_->setWindowIcon(QIcon(QPixmap::fromImage(image)));
        });
      });
    }

    auto* page = new AppPage(profile_, window);
    page->dev_server = options_.dev_server;
    page->dialogs = [this]() -> platform::NativeDialogs* {
      return plugins_->enabled("dialog") && page_is_trusted() ? dialogs_.get() : nullptr;
    };
    window->setPage(page);
    // Setting up the view's renderer takes tens of milliseconds on the window's thread (software GL
    // the most). Done while the page's scripts run, it no longer holds up the first show.
    QObject::connect(page, &QWebEnginePage::loadFinished, this, [this] { prepare_first_show(); });

    auto* channel = new QWebChannel(page);
    bridge_ = new CommandBridge();
    bridge_->setParent(channel);
    bridge_->on_invoke = [this](const QString& id, const QString& command, const QString& args) {
      on_invoke(id, command, args);
    };
    channel->registerObject(QStringLiteral("corvane"), bridge_);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    // A page's window.close() closes the window like its close button does.
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, window, &QWidget::close);
    window->on_closed = [this] { on_window_closed(); };
    window->hold_close = [this] { return hold_close_request(); };
    bridge_->on_hold_close = [this](bool hold) {
      if (page_is_trusted()) page_holds_close_ = hold;
    };
    bridge_->on_destroy_window = [this] {
      if (page_is_trusted()) destroy_window();
    };
    window->on_focus = [this](bool focused) {
      run_event(RunEvent{focused ? RunEventKind::window_focused : RunEventKind::window_unfocused, std::nullopt});
    };
    QObject::connect(window, &QObject::destroyed, this, [this] { window_alive_ = false; });
  }

  void apply_browser_behavior(QWebEngineView& view, QWebEnginePage& page) {
    constexpr auto b = kBrowserBehavior;
    // Qt WebEngine has no status bar, autofill, password store or built-in browser shortcuts;
    // the developer tools exist only when a devtools page is attached, which we never do.
    view.setContextMenuPolicy(b.default_context_menus ? Qt::DefaultContextMenu : Qt::NoContextMenu);
    page.settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, b.new_windows);
  }

  // The bridge serves only the program's own page; the window may show other loopback pages.
  bool page_is_trusted() const {
    if (!window_) return false;
    const QUrl url = window_->page()->url();
    PageOrigin origin{utf8(url.scheme()), utf8(url.host()), std::nullopt};
    if (url.port() != -1) origin.port = url.port();
    return is_bridge_origin(origin, BridgePolicy{platform::kAppScheme, platform::kAppHost,
                                                           options_.dev_server});
  }

  void on_invoke(const QString& id, const QString& command, const QString& args) {
    if (!set_up_done_) {
      held_calls_.push_back(HeldCall{id, command, args});
      return;
    }
    if (!page_is_trusted()) {
      diagnostics::log_event(diagnostics::Level::warn, kShellTarget, "shell.bridge",
                             "Refused a command from an untrusted page",
                             Json{{"command", utf8(command)},
                                  {"url", window_ ? utf8(window_->page()->url().toString()) : std::string()}});
      return;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    platform::AnswerFn answer = [poster = poster_, events = page_events_, this, id, answered](CommandAnswer result) {
      if (answered->exchange(true)) return;
      // The events sent before the answer reach the page before it, as they were sent.
      poster->post_to_page([this, id, result = std::move(result), sent = events->mark()] {
        deliver_page_events(sent);
        deliver_answer(id, result);
      });
    };
    std::string name = utf8(command);
    if (auto plugin = ShellPlugins::split(name)) {
      call_plugin(std::move(name), utf8(args), plugin->first, std::move(answer));
      return;
    }
    if (!hooks_.invoke) {
      answer(CommandAnswer{CommandAnswer::Kind::not_found, {}});
      return;
    }
    hooks_.invoke(platform::CommandCall{std::move(name), utf8(args)}, std::move(answer));
  }

  // File reads go to a worker so a large file does not stop the window; the dialogs need
  // the window's thread; the rest is quick.
  void call_plugin(std::string command, std::string args, const std::string& plugin, platform::AnswerFn answer) {
    if (plugin != "fs") {
      PluginSystem system{[this](const std::string& url) { return open_url(url); }, dialogs_.get(),
                                    utf8(QDir::homePath())};
      answer(plugins_->call(command, args, system));
      return;
    }
    QThreadPool::globalInstance()->start(
        [plugins = plugins_, command = std::move(command), args = std::move(args), answer = std::move(answer)] {
          answer(plugins->call(command, args, PluginSystem{}));
        });
  }

  bool open_url(const std::string& url) {
    if (options_.open_url) return options_.open_url(url);
    // Started directly, never through a shell; the handler outlives us if it must.
    return QProcess::startDetached(QString::fromLatin1(kSystemUrlHandler), {qs(url)});
  }

  void watch_termination_signal() {
    if (::pipe2(g_termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    termination_notifier_ = new QSocketNotifier(g_termination_pipe[0], QSocketNotifier::Read, this);
    QObject::connect(termination_notifier_, &QSocketNotifier::activated, this, [this] {
      char buffer[16];
      while (::read(g_termination_pipe[0], buffer, sizeof buffer) > 0) {
      }
      on_termination();
    });
    struct sigaction action {};
    action.sa_handler = &on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
  }

  // The session is ending: leave the way closing the window does.
  void on_termination() {
    diagnostics::log_event(diagnostics::Level::info, kShellTarget, "shell.terminate",
                           "Termination requested; closing the window", Json::object());
    if (window_) {
      window_->close();
      return;
    }
    raise_exit_request(std::nullopt);
  }

  void deliver_answer(const QString& id, const CommandAnswer& result) {
    if (!bridge_ || !page_is_trusted()) return;
    QString kind;
    QString body;
    switch (result.kind) {
      case CommandAnswer::Kind::json:
        kind = QStringLiteral("json");
        body = QString::fromStdString(result.body);
        break;
      case CommandAnswer::Kind::bytes:
        kind = QStringLiteral("bytes");
        body = QString::fromLatin1(
            QByteArray(result.body.data(), static_cast<qsizetype>(result.body.size())).toBase64());
        break;
      case CommandAnswer::Kind::error:
        kind = QStringLiteral("error");
        body = QString::fromStdString(result.body);
        break;
      case CommandAnswer::Kind::not_found:
        kind = QStringLiteral("not_found");
        break;
    }
    emit bridge_->answered(id, kind, body);
  }

  // Once, while hidden: the native window and the view's renderer, without showing anything.
  void prepare_first_show() {
    if (first_show_prepared_ || !window_ || window_->isVisible()) return;
    first_show_prepared_ = true;
    (void)window_->winId();
    if (QLayout* layout = window_->layout()) layout->activate();
    for (QWidget* child : window_->findChildren<QWidget*>()) {
      if (!child->inherits("QQuickWidget")) continue;
      QResizeEvent resized(child->size(), QSize());
      QCoreApplication::sendEvent(child, &resized);
    }
  }

  bool show_and_activate() {
    if (!window_) return false;
    const bool was_hidden = !window_->isVisible();
    window_->show();
    // What the page waits for (the sign-in answer) goes out now, not after the painting and the
    // engine's work that showing the window has queued, so the page renders it meanwhile.
    if (was_hidden) QCoreApplication::sendPostedEvents(this, PageDelivery::type());
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
    // Activation is asynchronous; when the window manager refuses it, ask for attention.
    QTimer::singleShot(200, this, [this] {
      if (window_ && !window_->isActiveWindow()) QApplication::alert(window_.data());
    });
    return true;
  }

  void listen_for_second_starts(const std::filesystem::path& socket_path) {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = QString::fromStdString(socket_path.string());
    QLocalServer::removeServer(name);  // we hold the lock, so any file left there is stale
    if (!server_->listen(name)) {
      diagnostics::log_event(diagnostics::Level::warn, kShellTarget, "shell.instance",
                             "Failed to listen for second starts",
                             Json{{"path", socket_path.string()}, {"error", utf8(server_->errorString())}});
      return;
    }
    QObject::connect(server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* socket = server_->nextPendingConnection()) serve_second_start(socket);
    });
  }

  void serve_second_start(QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peer_is_same_user(static_cast<int>(socket->socketDescriptor()))) {
      socket->abort();
      socket->deleteLater();
      return;
    }
    QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (socket->bytesAvailable() > 64) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      const QByteArray line = socket->readLine();
      if (line == QByteArray(kShowRequest.data(), kShowRequest.size())) {
        show_and_activate();
        socket->write(kShowAcknowledged.data(), kShowAcknowledged.size());
        socket->flush();
      }
      socket->disconnectFromServer();
    });
  }

  // Every plugin sees the event, in order, then the application.
  bool run_event(const RunEvent& event) {
    bool prevent = false;
    for (const auto& plugin : hooks_.plugins)
      if (plugin.run_event) plugin.run_event(event, prevent);
    if (hooks_.run_event) hooks_.run_event(event, prevent);
    return prevent;
  }

  void raise_exit_request(std::optional<std::int32_t> code) {
    if (run_event(RunEvent{RunEventKind::exit_requested, code})) return;
    exit_code_ = code.value_or(0);
    QCoreApplication::exit(exit_code_);
  }

  // The first close request goes to the page, which saves and then destroys the window; a
  // page that does not answer in time does not keep the window open.
  bool hold_close_request() {
    if (destroying_ || !page_holds_close_ || !bridge_ || !page_is_trusted()) return false;
    emit bridge_->closeRequested();
    if (!close_fallback_armed_) {
      close_fallback_armed_ = true;
      QTimer::singleShot(kCloseAnswerTimeoutMs, this, [this] { destroy_window(); });
    }
    return true;
  }

  void destroy_window() {
    if (destroying_ || !window_) return;
    destroying_ = true;
    window_->close();
  }

  void on_window_closed() {
    window_alive_ = false;
    // The last window went away: ask to exit, as the window would have been the only one.
    poster_->post([this] { raise_exit_request(std::nullopt); });
  }

  platform::ShellHooks hooks_;
  ShellOptions options_;
  WindowDrawingChoice drawing_;
  std::shared_ptr<GuiPoster> poster_;
  std::shared_ptr<PageEventQueue> page_events_ = std::make_shared<PageEventQueue>();
  QTimer* frame_timer_ = nullptr;
  std::shared_ptr<platform::NativeDialogs> dialogs_;
  std::shared_ptr<ShellPlugins> plugins_ = std::make_shared<ShellPlugins>();
  std::string program_argument_;
  QSocketNotifier* termination_notifier_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  QPointer<MainWindow> window_;
  std::atomic<bool> window_alive_{false};
  QPointer<CommandBridge> bridge_;
  QLocalServer* server_ = nullptr;
  int exit_code_ = 0;
  bool page_holds_close_ = false;
  struct HeldCall {
    QString id;
    QString command;
    QString args;
  };
  bool set_up_done_ = false;
  std::vector<HeldCall> held_calls_;
  bool first_show_prepared_ = false;
  bool close_fallback_armed_ = false;
  bool destroying_ = false;
};

void prepare_engine_environment() {
  // Chromium's sandbox refuses to start as root; this machine runs the console as root.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // A closed machine: no background traffic to the internet.
  std::string flags =
      "--disable-background-networking --disable-component-update --disable-domain-reliability "
      "--disable-sync --no-pings --disable-breakpad";
  if (const char* existing = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"); existing && *existing) {
    flags = std::string(existing) + " " + flags;
  }
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

// Before the first window: Qt Quick takes its renderer once, for every window it makes.
WindowDrawingChoice choose_window_drawing() {
  std::optional<std::string> renderer;
  {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (surface.isValid() && context.create() && context.makeCurrent(&surface)) {
      if (const GLubyte* text = context.functions()->glGetString(GL_RENDERER))
        renderer = std::string(reinterpret_cast<const char*>(text));
      context.doneCurrent();
    }
  }
  const auto drawing = window_drawing_for(renderer);
  if (drawing == WindowDrawing::software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return WindowDrawingChoice{std::move(renderer), drawing};
}

void register_app_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(platform::kAppScheme.data(), platform::kAppScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace

int run_shell(int argc, char** argv, const ShellOptions& options, platform::ShellHooks hooks) {
  prepare_engine_environment();
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Corvane Controller"));
  QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
  QApplication::setDesktopFileName(QStringLiteral("corvane.pellatrope.tamberlo"));
  QApplication::setQuitOnLastWindowClosed(false);
  auto drawing = choose_window_drawing();

  int status = 0;
  {
    auto setup = hooks.setup;
    QtShell shell(std::move(hooks), options, std::move(drawing));
    shell.load_page();
    auto ready = shell.set_up_plugins();
    if (ready && setup) ready = setup(shell);
    if (!ready) {
      std::fprintf(stderr, "error while running application: %s\n", ready.error().c_str());
      diagnostics::log_event(diagnostics::Level::error, kShellTarget, "shell.setup",
                             "error while running application", Json{{"error", ready.error()}});
      diagnostics::flush_logger();
      return 101;
    }
    shell.finish_set_up();
    shell.start();
    status = QApplication::exec();
    shell.finish(status);
  }
  return status;
}

}  // namespace corvane::shell

#include "shell_qt.moc"
