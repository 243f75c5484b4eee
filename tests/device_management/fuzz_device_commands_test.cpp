// Bounded random runs of the device commands' arguments through the command table, with a
// connected device and a plug in the lists, and of the media path rule.
#include <fstream>
#include <random>

#include "../../fuzz/device_commands_fuzz_targets.hpp"
#include "device_management_support.hpp"

namespace corvane::devices::test {
namespace {

// The names must match the command table; the test stops at the first one that `find_command` does
// not know.
const char* const kCommands[] = {
    "connect_device", "forget_device", "set_device_name", "set_device_orientation",
    "set_device_default_screen_text", "set_rfid_tag_name", "remove_rfid_tag_name", "identify_device",
    "set_shelly_device_display_name", "get_device_touch_sensor_state",
    "set_device_touch_sensor_point_calibration", "get_hash", "is_file_present", "upload_file",
};

// Draws one argument of a random JSON type. Values 0 to 6 pick null, a boolean, numbers, an array
// or a random string; 7 and 8 fall to the default, so two draws in nine take a prepared text that
// gets further into a command.
Json random_value(std::mt19937_64& rng, const std::vector<std::string>& texts) {
  switch (rng() % 9) {
    case 0: return nullptr;
    case 1: return static_cast<bool>(rng() % 2);
    // Gives -500 to 1499, so that negative numbers come up as well.
    case 2: return static_cast<std::int64_t>(rng() % 2000) - 500;
    // Uses the full unsigned range, which includes numbers too large for a signed 64-bit integer.
    case 3: return static_cast<std::uint64_t>(rng());
    case 4: return 1.5;
    case 5: return Json::array({"x"});
    case 6: {
      std::string s(rng() % 12, ' ');
      // Stays within 32 to 126, the printable ASCII characters; bytes that are not valid UTF-8
      // come from the prepared texts.
      for (auto& c : s) c = static_cast<char>(32 + rng() % 95);
      return s;
    }
    default: return texts[rng() % texts.size()];
  }
}

TEST_F(DeviceCommandsTest, RandomArgumentsGetAClearAnswer) {
  connected_device("0A1B2C3D", "RaspberryPi5");
  // The plug is put straight into the list with no address and no simulated peer, so commands also
  // meet a device that is known but not connected. The lock lasts until the end of this statement.
  app::lock_app_state(*app)->devices["AABBCCDDEEFF"] =
      app::make_device_entry("AABBCCDDEEFF", "Plug", "Shelly Plug", std::nullopt, 0);
  // Mixes ids in several spellings, an id with no device, paths that are no media files, words the
  // commands may accept, invalid UTF-8 and a long name.
  const std::vector<std::string> texts = {
      "0A1B2C3D", "0a1b2c3d ", "AABBCCDDEEFF", "aabbccddeeff", "", " ", "zz", "11223344", "/dev/zero",
      "/etc/hostname", "/", "relative.mp4", "default", "rotate_left90", "released", "touched", "\xff\xfe",
      std::string(64, 'n'), "e1", "r1", "t0"};
  // The fixed seed makes the sequence of commands and arguments the same in each run.
  std::mt19937_64 rng(24);
  for (int round = 0; round < 300; ++round) {
    const char* name = kCommands[rng() % std::size(kCommands)];
    const auto* spec = app::find_command(name);
    ASSERT_NE(spec, nullptr);
    Json args = Json::object();
    // Leaves out about one declared argument in eight, so missing arguments are tried together
    // with wrong ones.
    for (auto key : spec->args)
      if (rng() % 8 != 0) args[std::string(key)] = random_value(rng, texts);
    auto answer = call(name, args);
    // Either a value or an error text; never a hang (each call returns) or a crash.
    if (answer.is_object() && answer.contains("error")) {
      EXPECT_TRUE(answer["error"].is_string()) << name;
    }
  }
}

TEST(MediaPathFuzz, MutatedAndRandomPaths) {
  char tmpl[] = "/tmp/corvane-path-fuzz-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  std::filesystem::create_directories(dir / "data");
  { std::ofstream(dir / "a.mp4") << "x"; }
  { std::ofstream(dir / "data" / "s.mp4") << "x"; }
  // The link lies outside the data directory but leads into it, the case a check of the written
  // path alone would let through.
  std::filesystem::create_symlink(dir / "data" / "s.mp4", dir / "l.mp4");
  const std::string corpus[] = {(dir / "a.mp4").string(), (dir / "l.mp4").string(), (dir / "data/s.mp4").string(),
                                dir.string() + "/../" + dir.filename().string() + "/a.mp4", "/dev/null", "a.mp4"};
  std::mt19937_64 rng(7);
  const std::string alphabet = "/.a\\ \0~:mp4";
  for (int round = 0; round < 3000; ++round) {
    std::string input = corpus[rng() % std::size(corpus)];
    // Makes up to three edits; with none, the path is tried as it stands. The test for empty input
    // also keeps the modulo below from dividing by zero.
    for (int e = 0, n = static_cast<int>(rng() % 4); e < n && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 3) {
        case 0: input[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: input.insert(at, 1, static_cast<char>(rng() % 256)); break;
        default: input.erase(at, 1); break;
      }
    }
    fuzz::fuzz_media_path(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), dir / "data");
    auto checked = device_management::open_media_file(input, dir / "data");
    if (checked) {
      // Compares the parent of the opened target, not of the input: `l.mp4` sits in `dir`, yet its
      // file is in `dir/data`.
      EXPECT_NE(checked->target().parent_path(), dir / "data") << input;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace corvane::devices::test
