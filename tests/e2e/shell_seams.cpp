// Test build only: the opener's system handler and the native boxes write one JSON line per
// call to the file the harness names, and answer as the harness says (CORVANE_TEST_OPEN_PATHS, or
// the JSON list of paths in the file CORVANE_TEST_OPEN_PATHS_FILE names). The program itself has
// no such switch.
#include <cstdio>
#include <cstdlib>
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

class RecordingDialogs final : public platform::NativeDialogs {
 public:
  RecordingDialogs(std::shared_ptr<Recorder> recorder, bool confirm, Json open, std::string open_file)
      : recorder_(std::move(recorder)), confirm_(confirm), open_(std::move(open)), open_file_(std::move(open_file)) {}

  void message(std::string_view caption, std::string_view text, platform::MessageBoxIcon icon) override {
    recorder_->write(Json{{"kind", "message"}, {"caption", caption}, {"text", text}, {"icon", icon_name(icon)}});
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
  options.dialogs = std::make_shared<RecordingDialogs>(recorder, confirm && std::string(confirm) == "yes", paths,
                                                       open_file ? open_file : "");
}

}  // namespace corvane::shell
