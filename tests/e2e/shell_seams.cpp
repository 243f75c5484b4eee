// Test build only: the opener's system handler and the native boxes write one JSON line per
// call to the file the harness names, and answer as the harness says (CORVANE_TEST_OPEN_PATHS, or
// the JSON list of paths in the file CORVANE_TEST_OPEN_PATHS_FILE names). A message box stays
// open, its event loop running as a real box's does, until the file CORVANE_TEST_BOX_RELEASE_FILE
// names exists. The program itself has no such switch.
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/json.hpp"
#include "shell/shell_runner.hpp"
#include "test_builds.hpp"

namespace corvane::shell {
namespace {

class Recorder {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  void write(const Json& line) {
    std::lock_guard lock(mutex_);
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      const std::string text = dump_compact(line) + "\n";
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }

 private:
  std::mutex mutex_;
  std::string path_;
};

const char* icon_name(platform::MessageBoxIcon icon) {
  switch (icon) {
    case platform::MessageBoxIcon::error: return "error";
    case platform::MessageBoxIcon::warning: return "warning";
    case platform::MessageBoxIcon::info: return "info";
  }
  return "info";
}

void hold_until_exists(const std::string& file) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (std::filesystem::exists(file)) loop.quit();
  });
  poll.start(20);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
}

class RecordingDialogs final : public platform::NativeDialogs {
 public:
  RecordingDialogs(std::shared_ptr<Recorder> recorder, bool confirm, Json open, std::string open_file,
                   std::string box_release)
      : recorder_(std::move(recorder)),
        confirm_(confirm),
        open_(std::move(open)),
        open_file_(std::move(open_file)),
        box_release_(std::move(box_release)) {}

  void message(std::string_view caption, std::string_view text, platform::MessageBoxIcon icon) override {
    recorder_->write(Json{{"kind", "message"}, {"caption", caption}, {"text", text}, {"icon", icon_name(icon)}});
    if (!box_release_.empty()) hold_until_exists(box_release_);
  }
  bool ask(std::string_view caption, std::string_view text) override {
    recorder_->write(Json{{"kind", "ask"}, {"caption", caption}, {"text", text}, {"answer", confirm_}});
    return confirm_;
  }
  std::vector<std::string> open(const platform::OpenDialogOptions& o) override {
    Json filters = Json::array();
    for (const auto& f : o.filters) filters.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
    recorder_->write(Json{{"kind", "open"}, {"title", o.title}, {"multiple", o.multiple},
                          {"directory", o.directory}, {"filters", filters},
                          {"default_path", o.default_path ? Json(*o.default_path) : Json(nullptr)}});
    std::vector<std::string> out;
    // A file of answers is read at each call, so that a test can change the answer as it goes.
    Json answer = open_;
    if (!open_file_.empty()) {
      std::ifstream in(open_file_, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      auto parsed = parse_json(text.str());
      answer = parsed ? *parsed : Json::array();
    }
    if (answer.is_array())
      for (const auto& p : answer)
        if (p.is_string()) out.push_back(p.get<std::string>());
    return out;
  }

 private:
  std::shared_ptr<Recorder> recorder_;
  bool confirm_;
  Json open_;
  std::string open_file_;
  std::string box_release_;
};

}  // namespace

void install_test_seams(ShellOptions& options) {
  const char* record = std::getenv("CORVANE_TEST_SHELL_RECORD");
  if (!record || !*record) return;
  auto recorder = std::make_shared<Recorder>(record);
  const char* confirm = std::getenv("CORVANE_TEST_CONFIRM");
  const char* open = std::getenv("CORVANE_TEST_OPEN_PATHS");
  Json paths = Json::array();
  if (open)
    if (auto parsed = parse_json(open)) paths = *parsed;
  options.open_url = [recorder](const std::string& url) {
    recorder->write(Json{{"kind", "open_url"}, {"url", url}});
    return true;
  };
  const char* open_file = std::getenv("CORVANE_TEST_OPEN_PATHS_FILE");
  const char* box_release = std::getenv("CORVANE_TEST_BOX_RELEASE_FILE");
  options.dialogs = std::make_shared<RecordingDialogs>(recorder, confirm && std::string(confirm) == "yes", paths,
                                                       open_file ? open_file : "", box_release ? box_release : "");
}

}  // namespace corvane::shell
