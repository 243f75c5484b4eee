// The shell's own plugins as the page calls them: file reads kept inside their scope, the
// key-value store, the opener's addresses and the open dialog.
#include "shell/shell_plugins.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace corvane::shell {
namespace {
namespace fs = std::filesystem;

using Kind = platform::CommandAnswer::Kind;

// Stands in for the native dialogs. A test fills chosen before the call and reads asked
// afterwards; the list starts empty, which plays a cancelled dialog.
class RecordingDialogs final : public platform::NativeDialogs {
 public:
  void message(std::string_view caption, std::string_view text, platform::MessageBoxIcon) override {
    messages.emplace_back(caption, text);
  }
  bool ask(std::string_view, std::string_view) override { return answer; }
  std::vector<std::string> open(const platform::OpenDialogOptions& options) override {
    asked.push_back(options);
    // Hands back the whole list even when the options ask for one file, so cutting it down to the
    // first path is left to the plugin under test.
    return chosen;
  }
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<platform::OpenDialogOptions> asked;
  std::vector<std::string> chosen;
  bool answer = false;
};

// Gives each test its own temporary tree: data is the one folder in scope, while secret.txt and
// the sibling folder lie beside it as things that must stay out of reach. Calls run through call
// or ok into plugins, and their effects show up in dialogs, opened or on disk.
class ShellPluginsTest : public ::testing::Test {
 protected:
  ShellPluginsTest() {
    char tmpl[] = "/tmp/corvane-plugins-XXXXXX";
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a string literal.
    base = mkdtemp(tmpl);
    data = base / "Corvane Controller";
    fs::create_directories(data / "media");
    // The sibling's name begins with the full name of data, so a scope check that only compared
    // string prefixes would let near.txt through.
    fs::create_directories(base / "Corvane Controller2");
    // The explicit length of 7 keeps the leading zero byte; built from a plain C string, the value
    // would end there and be empty.
    write(data / "media" / "clip.bin", std::string("\x00\x01video", 7));
    write(base / "secret.txt", "outside");
    write(base / "Corvane Controller2" / "near.txt", "sibling");
    fs::create_symlink(base / "secret.txt", data / "absolute-link");
    // A relative target is resolved from the folder holding the link, so this one climbs from data
    // to base and reaches the same secret.txt as the absolute link.
    fs::create_symlink("../secret.txt", data / "relative-link");
    fs::create_symlink("media/clip.bin", data / "inside-link");
    for (auto name : {"fs", "store", "opener", "dialog"}) plugins.enable(name);
    // An EXPECT, since the ASSERT macros return from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(plugins.file_scope().allow(data).has_value());
    system.dialogs = &dialogs;
    // The lambda records each address that gets past the plugin's checks, and its true reports a
    // successful opening.
    system.open_url = [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
  }
  ~ShellPluginsTest() override { fs::remove_all(base); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the bytes can be read back as soon as this returns. The string_view carries its length, so
  // zero bytes are written too.
  static void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  // Arguments are turned into JSON text first, so every call made through here also goes through
  // the plugins' own parsing.
  platform::CommandAnswer call(std::string_view command, const Json& args) {
    return plugins.call(command, dump_compact(args), system);
  }
  // For calls that should succeed. It returns a value, so it can't use ASSERT: a wrong kind is
  // reported and the test goes on with whatever the body parses to, or null if it doesn't parse.
  Json ok(std::string_view command, const Json& args) {
    auto a = call(command, args);
    EXPECT_EQ(a.kind, Kind::json) << command << " " << a.body;
    auto parsed = parse_json(a.body);
    return parsed ? *parsed : Json();
  }

  fs::path base, data;
  ShellPlugins plugins;
  RecordingDialogs dialogs;
  PluginSystem system;
  std::vector<std::string> opened;
};

TEST_F(ShellPluginsTest, ReadsFilesOnlyInsideTheScope) {
  auto inside = call("plugin:fs|read_file", Json{{"path", (data / "media" / "clip.bin").string()}});
  EXPECT_EQ(inside.kind, Kind::bytes);
  EXPECT_EQ(inside.body, std::string("\x00\x01video", 7));
  auto through_link = call("plugin:fs|read_file", Json{{"path", (data / "inside-link").string()}});
  EXPECT_EQ(through_link.kind, Kind::bytes) << "a relative link that stays inside is followed";

  const std::string forbidden = "forbidden path: ";
  // The expected start of the text tells which check answered. The path media/../media/clip.bin
  // leads back to a readable file and is still forbidden, so a ".." is refused wherever it ends
  // up. The scope's own folder is forbidden too, while media below it passes the scope and fails
  // as not a file, and missing.bin gets as far as the opening.
  struct Case {
    std::string path;
    std::string error_start;
  } cases[] = {
      {(data / ".." / "secret.txt").string(), forbidden},
      {(data / "media" / ".." / "media" / "clip.bin").string(), forbidden},
      {(data / "absolute-link").string(), forbidden},
      {(data / "relative-link").string(), forbidden},
      {(base / "secret.txt").string(), forbidden},
      {(base / "Corvane Controller2" / "near.txt").string(), forbidden},
      {data.string(), forbidden},
      {"Corvane Controller/media/clip.bin", forbidden},
      {"/etc/passwd", forbidden},
      {(data / "media").string(), "not a file: "},
      {(data / "missing.bin").string(), "failed to open file '"},
  };
  for (const auto& c : cases) {
    auto answer = call("plugin:fs|read_file", Json{{"path", c.path}});
    ASSERT_EQ(answer.kind, Kind::error) << c.path;
    // The error body is a JSON string, so it is parsed before the prefix is compared; the raw text
    // would begin with a quote.
    auto text = parse_json(answer.body);
    ASSERT_TRUE(text && text->is_string()) << answer.body;
    EXPECT_TRUE(text->get<std::string>().starts_with(c.error_start)) << c.path << ": " << *text;
  }
  EXPECT_EQ(call("plugin:fs|read_file", Json::object()).kind, Kind::error);
}

TEST_F(ShellPluginsTest, NothingIsReadableBeforeTheScopeIsWidened) {
  // The plugin is enabled but allow was never called. The clip exists and is readable through the
  // fixture's plugins, so the missing scope is what separates the two.
  ShellPlugins fresh;
  fresh.enable("fs");
  auto answer = fresh.call("plugin:fs|read_file", dump_compact(Json{{"path", (data / "media" / "clip.bin").string()}}), system);
  EXPECT_EQ(answer.kind, Kind::error);
  // allow takes neither a relative path nor a single file, even one that exists.
  EXPECT_FALSE(fresh.file_scope().allow("relative/dir").has_value());
  EXPECT_FALSE(fresh.file_scope().allow(data / "media" / "clip.bin").has_value());
}

TEST_F(ShellPluginsTest, PluginsNotInTheTableAndUnknownCommandsAreNotFound) {
  // Nothing is enabled here, so even a command the fs plugin does have answers not_found.
  ShellPlugins none;
  EXPECT_EQ(none.call("plugin:fs|read_file", "{}", system).kind, Kind::not_found);
  // Three ways to miss: an enabled plugin without that command, a plugin never enabled, and a name
  // with no command after the plugin.
  EXPECT_EQ(call("plugin:fs|write_file", Json::object()).kind, Kind::not_found);
  EXPECT_EQ(call("plugin:shell|execute", Json::object()).kind, Kind::not_found);
  EXPECT_EQ(call("plugin:store", Json::object()).kind, Kind::not_found);
  EXPECT_FALSE(ShellPlugins::split("auth_initialize"));
  // The command exists and only its arguments have the wrong shape, an array in place of an
  // object, so this is an error and not not_found.
  EXPECT_EQ(call("plugin:store|get", Json::array()).kind, Kind::error);
}

TEST_F(ShellPluginsTest, StoreKeepsValuesInItsFileAcrossLoads) {
  // The rid is the handle that later calls pass to name this store.
  const Json rid = ok("plugin:store|load", Json{{"path", "settings.json"}});
  ASSERT_TRUE(rid.is_number_unsigned());
  // The absolute spelling yields the same rid, which shows that the relative name was resolved
  // under data and that a second load reuses the open store.
  EXPECT_EQ(ok("plugin:store|load", Json{{"path", (data / "settings.json").string()}}), rid)
      << "one store per file";
  // get answers a pair of value and presence, so a missing key, null with false, can be told from
  // a key whose stored value is null.
  EXPECT_EQ(ok("plugin:store|get", Json{{"rid", rid}, {"key", "theme"}}), Json::array({nullptr, false}));
  ok("plugin:store|set", Json{{"rid", rid}, {"key", "theme"}, {"value", Json{{"name", "dark"}}}});
  ok("plugin:store|set", Json{{"rid", rid}, {"key", "zoom"}, {"value", 2}});
  EXPECT_EQ(ok("plugin:store|get", Json{{"rid", rid}, {"key", "theme"}}), Json::array({Json{{"name", "dark"}}, true}));
  // These two keys stand in the same order by insertion and by alphabet, so the check holds under
  // either ordering.
  EXPECT_EQ(ok("plugin:store|keys", Json{{"rid", rid}}), Json::array({"theme", "zoom"}));
  EXPECT_EQ(ok("plugin:store|delete", Json{{"rid", rid}, {"key", "zoom"}}), true);
  EXPECT_EQ(ok("plugin:store|has", Json{{"rid", rid}, {"key", "zoom"}}), false);

  // Written on every change, pretty-printed, private.
  std::ifstream in(data / "settings.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The exact text has two-space indents and no final newline. The zoom key is gone from it, so
  // the delete reached the file as well as the sets.
  EXPECT_EQ(text, "{\n  \"theme\": {\n    \"name\": \"dark\"\n  }\n}");
  // The mask leaves just the nine permission bits, which must equal 0600: no access for group or
  // others.
  EXPECT_EQ(fs::status(data / "settings.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Loads the file into a separate object, so the value comes from disk and not from the store
  // held by the plugin.
  auto again = KeyValueStore::load(data / "settings.json");
  EXPECT_EQ(again->get("theme"), (Json{{"name", "dark"}}));

  EXPECT_EQ(call("plugin:store|get", Json{{"rid", 999}, {"key", "theme"}}).kind, Kind::error);
}

TEST_F(ShellPluginsTest, StoreTreatsAnUnreadableFileAsEmptyAndStaysInsideTheScope) {
  write(data / "broken.json", "{not json");
  // A file that doesn't parse is no error: the load succeeds and the store has length 0.
  const Json rid = ok("plugin:store|load", Json{{"path", "broken.json"}});
  EXPECT_EQ(ok("plugin:store|length", Json{{"rid", rid}}), 0);
  // The location folder isn't there beforehand; by the time set has returned, both it and the file
  // must exist.
  const Json nested = ok("plugin:store|load", Json{{"path", "location/experiences.json"}});
  ok("plugin:store|set", Json{{"rid", nested}, {"key", "experiences"}, {"value", Json::object()}});
  EXPECT_TRUE(fs::exists(data / "location" / "experiences.json"));

  // The first two spell the same place outside data, once relative and once absolute. The last two
  // go through links that leave the scope, one as the file itself and one as a folder on the way.
  for (const std::string& path : {std::string("../outside.json"), (base / "outside.json").string(),
                                 std::string("absolute-link"), std::string("relative-link/x.json")}) {
    EXPECT_EQ(call("plugin:store|load", Json{{"path", path}}).kind, Kind::error) << path;
  }
  EXPECT_FALSE(fs::exists(base / "outside.json"));
  // secret.txt holds the seven letters of "outside"; a store saved through the link would have
  // replaced them with JSON.
  EXPECT_EQ(fs::file_size(base / "secret.txt"), 7u) << "the link's target is untouched";
}

TEST_F(ShellPluginsTest, OpenerHandsOnlyWebMailAndPhoneAddressesToTheSystem) {
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://example.com/help?x=1", true},
      {"http://example.com", true},
      {"HTTPS://Example.com/", true},
      {"mailto:desk@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"corvane://localhost/rooms", false},
      {"https://", false},
      {"https:///path", false},
      {"http:example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"--help", false},
      {"", false},
      {"mailto:", false},
  };
  for (const auto& c : cases) {
    // The list belongs to the fixture and would grow from row to row; emptied here, its size
    // speaks for this row alone.
    opened.clear();
    auto answer = call("plugin:opener|open_url", Json{{"url", c.url}});
    EXPECT_EQ(answer.kind, c.opens ? Kind::json : Kind::error) << c.url;
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.url;
  }
  // An acceptable address still ends in an error when the system reports that it couldn't open it.
  system.open_url = [](const std::string&) { return false; };
  EXPECT_EQ(call("plugin:opener|open_url", Json{{"url", "https://example.com/"}}).kind, Kind::error);
}

TEST_F(ShellPluginsTest, OpenDialogPassesItsOptionsAndAnswersThePaths) {
  const Json options = {{"title", "Background image"},
                        {"multiple", false},
                        {"directory", false},
                        {"filters", Json::array({Json{{"name", "Image"}, {"extensions", {"png", "jpg"}}}})}};
  // chosen is still empty, and the answer is null, not an empty array.
  EXPECT_EQ(ok("plugin:dialog|open", Json{{"options", options}}), nullptr) << "cancelled";
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(dialogs.asked[0].title, "Background image");
  ASSERT_EQ(dialogs.asked[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.asked[0].filters[0].name, "Image");
  EXPECT_EQ(dialogs.asked[0].filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));

  dialogs.chosen = {"/home/op/a.png", "/home/op/b.png"};
  // With multiple off the answer is the first path as a bare string; with it on, the same choice
  // comes back as an array.
  EXPECT_EQ(ok("plugin:dialog|open", Json{{"options", options}}), "/home/op/a.png");
  Json many = options;
  many["multiple"] = true;
  EXPECT_EQ(ok("plugin:dialog|open", Json{{"options", many}}), Json::array({"/home/op/a.png", "/home/op/b.png"}));
  // A filter entry that is a number and not an object fails the whole call.
  EXPECT_EQ(call("plugin:dialog|open", Json{{"options", Json{{"filters", Json::array({1})}}}}).kind, Kind::error);
}

TEST_F(ShellPluginsTest, OpenDialogStartsInTheFolderNamedElseTheHome) {
  system.home_directory = "/home/op";
  ok("plugin:dialog|open", Json{{"options", Json::object()}});
  ok("plugin:dialog|open", Json{{"options", Json{{"defaultPath", "/srv/media/films"}}}});
  // An empty home counts as none: the option is left unset, not passed on as an empty path.
  system.home_directory.clear();
  ok("plugin:dialog|open", Json{{"options", Json::object()}});
  ASSERT_EQ(dialogs.asked.size(), 3u);
  EXPECT_EQ(dialogs.asked[0].default_path, std::optional<std::string>("/home/op"));
  EXPECT_EQ(dialogs.asked[1].default_path, std::optional<std::string>("/srv/media/films"));
  EXPECT_EQ(dialogs.asked[2].default_path, std::nullopt) << "without a home the shell's own start";
}

TEST_F(ShellPluginsTest, AFilePickedInTheOpenDialogBecomesReadableAndNothingBesideIt) {
  // This file lies outside data, so only the pick can make it readable.
  const fs::path picked = base / "Corvane Controller2" / "near.txt";
  const Json read{{"path", picked.string()}};
  EXPECT_EQ(call("plugin:fs|read_file", read).kind, Kind::error) << "not yet picked";
  // Two paths are offered but multiple is off, so just the first is answered, and just that one
  // may be opened up for reading.
  dialogs.chosen = {picked.string(), (base / "secret.txt").string()};
  EXPECT_EQ(ok("plugin:dialog|open", Json{{"options", Json{{"multiple", false}}}}), picked.string());
  auto bytes = call("plugin:fs|read_file", read);
  EXPECT_EQ(bytes.kind, Kind::bytes);
  EXPECT_EQ(bytes.body, "sibling");
  // Only the path answered; not the file next to it, nor the second one the dialog offered.
  EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", (base / "secret.txt").string()}}).kind, Kind::error);
  EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", (base / "Corvane Controller2" / ".." / "secret.txt").string()}}).kind,
            Kind::error);
  // A folder picked as a folder opens nothing inside it.
  dialogs.chosen = {(base / "Corvane Controller2").string()};
  // near.txt stays readable from the earlier pick, so the check below has to ask for another name
  // in the folder.
  ok("plugin:dialog|open", Json{{"options", Json{{"directory", true}}}});
  EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", (base / "Corvane Controller2" / "other.txt").string()}}).kind,
            Kind::error);
}

}  // namespace
}  // namespace corvane::shell
