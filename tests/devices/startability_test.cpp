// The startability check: graph rules, node fields, media files in a temporary directory,
// device references and requirements, sensor assignments, each to its exact message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devices/device_records.hpp"
#include "devices/startability.hpp"
#include "diagnostics/log_capture.hpp"
#include "support/hostile_media.hpp"

namespace corvane::devices {
namespace {

namespace fs = std::filesystem;
using app::DeviceEntry;

// A fixed time instead of the real clock, so that the age of a reading is exact: the readings
// applied at kNow minus 1 second are always 1 second old. Two hours past the epoch leaves room to
// subtract from it.
const SteadyTime kNow = SteadyTime{} + std::chrono::hours(2);

// Holds what the start check takes besides the graph: a set of connected devices, the
// room-assigned ids, the data folder and a directory for media. A test alters these first and then
// calls one() or run_cases(). The members are public because run_cases() is a free function and
// calls one() from outside the class.
class Startability : public ::testing::Test {
 public:
  Startability() {
    // The process id and the test's name go into the path, so that test processes running side by
    // side, and different tests of this fixture, do not write into or remove each other's files.
    // gtest has already set the current test when it constructs the fixture.
    dir = fs::temp_directory_path() / ("corvane-startability-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    // Files made by file() lie directly in dir, beside this folder and not inside it, so ordinary
    // media in the tables is outside the console's own folder.
    data_dir = dir / "data";
    add("AAAA0001", "Tablet");
    add("AAAA0002", "AndroidTV");
    add("AAAA0003", "RaspberryPi5");
    add("AAAA0004", "Shelly Plug");
    auto& pi = devices.at("AAAA0003");
    // The first three numbers count RFID readers, switches and touch sensors, true is the camera
    // and the last 1 is the number of audio outputs. One of everything lets this Pi meet the
    // simple requirements; tests that need a lack copy the record and take something away.
    pi.capabilities = shared::DeviceCapabilities{1, 1, 1, true, std::nullopt, 1};
    // The sensor assignment rows need live readings, so the record gets a connection, the fresh
    // flag and a time of application 1 second back. SensorAssignments later moves applied_at alone
    // and the same switch becomes unavailable.
    pi.sensors.connection_id = 1;
    pi.sensors.fresh = true;
    pi.sensors.applied_at = kNow - std::chrono::seconds(1);
    // The samples are deliberately dull: no tag on r1, false on s1, no points on t1. The rows for
    // s1 and t1 still expect success, so it is the presence of a sample that makes a sensor
    // available, not its value.
    pi.sensors.current.rfid["r1"] = shared::SensorSample<std::optional<std::string>>{1, std::nullopt};
    pi.sensors.current.switches["s1"] = shared::SensorSample<bool>{1, false};
    pi.sensors.current.touch["t1"] = shared::SensorSample<shared::TouchPoints>{1, {}};
    // Face tracking asks its tracking device for a camera. This value is what lets the "tracking
    // fine" row pass, and the copy with None in DeviceRequirements is what fails.
    devices.at("AAAA0001").camera_availability = shared::CameraAvailability::FrontOnly;
  }
  ~Startability() override { fs::remove_all(dir); }

  // Stores a device whose id doubles as its display name. A new entry starts out disconnected, so
  // the state has to be set here; otherwise a step naming the device would stop at "references
  // disconnected device" before reaching the rule under test.
  void add(const std::string& id, const std::string& type) {
    auto e = app::make_device_entry(id, id, type, std::nullopt, 0);
    e.connection_state = app::DeviceConnectionState::Connected;
    devices[id] = e;
  }
  // A file of `size` bytes (sparse), by name in the temporary directory.
  std::string file(const std::string& name, std::uint64_t size = 10) {
    const fs::path p = dir / name;
    // resize_file() works on an existing file, so an empty one is created and closed first.
    // Growing it by size writes no data, which keeps a file of 2'000'000'001 bytes cheap where the
    // file system supports sparse files. The added bytes read as zero.
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p.string();
  }

  // A graph of one node of `type` with `data`, a start and an end.
  std::optional<std::string> one(const std::string& type, Json data, std::string id = "n1") {
    Json node = Json::object();
    node["id"] = id;
    node["type"] = type;
    node["data"] = std::move(data);
    Json nodes = Json::array({Json::parse(R"({"id":"s","type":"start","data":{}})"), node,
                              Json::parse(R"({"id":"e","type":"end","data":{}})")});
    // Both edges name n1, the default id, which puts the node on a path from start s to end e.
    // With the graph rules met, the message a case gets comes from the node itself.
    Json edges = Json::parse(R"([{"source":"s","target":"n1","sourceHandle":null,"targetHandle":null,"type":"default"},
                                 {"source":"n1","target":"e","sourceHandle":null,"targetHandle":null,"type":"default"}])");
    // Empty means the experience can start; otherwise the text is the reason. The experience is
    // called "exp" here, and DeviceReferences relies on that: a tablet already running "exp" is
    // accepted, one running "other" is not.
    return validate_experience_startable("exp", nodes, edges, devices, room_assigned, kNow, data_dir);
  }

  fs::path dir;
  DataDir data_dir;  // the console's own folder
  DeviceSnapshot devices;
  // Empty by default. DeviceReferences inserts an id to show that membership alone has its own
  // message, apart from the room owner kept on the device record.
  RoomAssignedSet room_assigned;
};

// One row of a table. The type is written as it stands in a graph, while the message carries the
// normalised name: a row of type "keypad_puzzle" expects text about "tablet_puzzle". An empty
// message means the step is startable.
struct Case {
  std::string name;
  std::string type;
  std::string data;  // JSON; "$DIR" is replaced by the temporary directory
  std::optional<std::string> message;
};

// Runs the rows one after another against the fixture as it stands at the call, so devices and
// files must be prepared beforehand. A failed row is reported under its name and the rest still
// run, because the comparison is an EXPECT and not an ASSERT.
void run_cases(Startability& t, const fs::path& dir, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = c.data;
    // Replaces every "$DIR", which is 4 characters long, searching from the start again after each
    // replacement. With a directory /tmp/x, "$DIR/v.mp4" becomes "/tmp/x/v.mp4". The path goes
    // into the JSON text unescaped, so it must not contain quotes or backslashes, and the loop
    // ends because the path itself does not contain "$DIR".
    for (auto at = data.find("$DIR"); at != std::string::npos; at = data.find("$DIR"))
      data.replace(at, 4, dir.string());
    EXPECT_EQ(t.one(c.type, Json::parse(data)), c.message);
  }
}

TEST_F(Startability, GraphRules) {
  const auto check = [&](const char* nodes, const char* edges) {
    return validate_experience_startable("exp", Json::parse(nodes), Json::parse(edges), devices, room_assigned, kNow,
                                         data_dir);
  };
  // This node also has a numeric type and no data, yet the answer is about the missing end step,
  // so that rule comes before the node rules. That is why the graphs below each include an end
  // node.
  EXPECT_EQ(check(R"([{"id":"a","type":7}])", "[]"), "experience must have at least one end step");
  // An edge leaving the end through the "repeat" handle is not treated as a forbidden outgoing
  // edge. The assertion rules out that one message and says nothing about what else the check may
  // return. The next graph has an edge without the handle and gets the message.
  EXPECT_NE(check(R"([{"id":"s","type":"start","data":{}},{"id":"e","type":"end","data":{}}])",
                  R"([{"source":"s","target":"e"},{"source":"e","target":"s","sourceHandle":"repeat"}])"),
            "end node 'e' cannot have outgoing edges");
  EXPECT_EQ(check(R"([{"id":"e","type":"end","data":{}},{"id":"x","type":"timer","data":{}}])",
                  R"([{"source":"e","target":"x"}])"),
            "end node 'e' cannot have outgoing edges");
  // The second node has neither an id nor data. The answer is about the data, with a placeholder
  // for the id, so the data is examined first; the missing id gets its own message further down,
  // once an empty data object is present.
  EXPECT_EQ(check(R"([{"id":"e","type":"end","data":{}},{"type":"story"}])", "[]"),
            "node '<unknown>' missing object 'data'");
  // A type that is not a string counts as missing. The first graph had a numeric type too, but no
  // end step, so it never got this far.
  EXPECT_EQ(check(R"([{"id":"e","type":"end","data":{}},{"id":"x","type":3,"data":{}}])", "[]"),
            "node missing 'type'");
  // The step is refused for its type alone; its empty data brings up no other complaint first.
  EXPECT_EQ(check(R"([{"id":"e","type":"end","data":{}},{"id":"c","type":"camera_sensor","data":{}}])", "[]"),
            "Camera Sensor steps are editor-only for now");
  EXPECT_EQ(check(R"([{"id":"e","type":"end","data":{}},{"type":"timer","data":{}}])", "[]"),
            "A step is missing an id.");
  // The timer is fine without a device, as a row in DeviceReferences also shows, so the complaint
  // can only come from the edge, which has a target and no source.
  EXPECT_EQ(check(R"([{"id":"e","type":"end","data":{}},{"id":"t","type":"timer","data":{}}])", R"([{"target":"t"}])"),
            "An edge is missing a source step.");
  // Messages use the normalised name, so this mapping shows up throughout the expected texts. A
  // name without a mapping comes back unchanged, and letter case matters: "End" does not turn into
  // "end" and would not count as an end step by that route.
  EXPECT_EQ(normalize_node_type("keypad_puzzle"), "tablet_puzzle");
  EXPECT_EQ(normalize_node_type("End"), "End");
}

TEST_F(Startability, DeviceReferences) {
  // The television is otherwise a valid device for a story, so its state alone decides the row. A
  // device that is reconnecting counts as disconnected.
  devices.at("AAAA0002").connection_state = app::DeviceConnectionState::Reconnecting;
  // Copies the good tablet under a new id and binds to the stored copy, so the next lines edit the
  // map's record and leave AAAA0001 alone. The copied device_id must be replaced by hand. Each of
  // these references is last used before the next insertion, so nothing depends on references
  // surviving it.
  auto& busy = devices["BBBB0001"] = devices.at("AAAA0001");
  busy.device_id = "BBBB0001";
  busy.running_experience = "other";
  auto& mine = devices["BBBB0002"] = devices.at("AAAA0001");
  mine.device_id = "BBBB0002";
  mine.running_experience = "exp";
  // This tablet breaks two rules at once: it is in the room-assigned set and has a room display
  // owner. The expected text names the assignment, which fixes the order of the two checks. The
  // next record has the owner alone and so reaches the second message.
  auto& owned = devices["BBBB0003"] = devices.at("AAAA0001");
  owned.device_id = "BBBB0003";
  owned.room_display_owner = "C1";
  room_assigned.insert("BBBB0003");
  auto& owned_only = devices["BBBB0004"] = devices.at("AAAA0001");
  owned_only.device_id = "BBBB0004";
  owned_only.room_display_owner = "C1";
  // Running another experience bars a tablet but not this Pi. The row with a switch step on it
  // expects success, although its running_experience is "other", just as on the refused tablet.
  auto& busy_pi = devices["BBBB0005"] = devices.at("AAAA0003");
  busy_pi.device_id = "BBBB0005";
  busy_pi.running_experience = "other";
  const std::string p = "node 'n1' (story_screen) invalid device: ";
  // The first rows climb through the checks in order: present, a string, not blank, well formed,
  // known, connected. Ten characters are refused where ids here have eight, while " aaaa0001 "
  // passes because the reference is trimmed and compared without regard to case. A timer needs no
  // device at all, but a null one is still malformed, with a message of its own.
  run_cases(*this, dir,
            {
                {"missing", "story", "{}", p + "missing 'device'"},
                {"null", "story", R"({"device":null})", p + "'device' is not a string"},
                {"blank", "story", R"({"device":"  "})", p + "'device' is empty"},
                {"ten digits", "story", R"({"device":"AAAA000111"})", p + "'device' is not a valid device ID"},
                {"unknown", "story", R"({"device":"CCCC0001"})", p + "'device' references missing device"},
                {"reconnecting", "story", R"({"device":"AAAA0002"})", p + "'device' references disconnected device"},
                {"lower case with spaces", "story", R"({"device":" aaaa0001 "})", std::nullopt},
                {"busy", "story", R"({"device":"BBBB0001"})", p + "'device' references device running another experience"},
                {"running this one", "story", R"({"device":"BBBB0002"})", std::nullopt},
                {"room-assigned first", "story", R"({"device":"BBBB0003"})", p + "'device' references room-assigned device"},
                {"room owned", "story", R"({"device":"BBBB0004"})", p + "'device' references device owned as a room display"},
                {"busy Pi is fine", "switch", R"({"device":"BBBB0005","switch_id":"s1"})", std::nullopt},
                {"optional null device", "timer", R"({"device":null})",
                 "node 'n1' (timer) has malformed optional device: 'device' is not a string"},
                {"no optional device", "timer", "{}", std::nullopt},
            });
}

TEST_F(Startability, DeviceRequirements) {
  // Missing capabilities and a count of zero lead to the same refusal. The audio rows expect
  // identical text for this Pi, which has none recorded, and for the next one, which reports 0
  // outputs.
  auto& bare_pi = devices["BBBB0006"] = devices.at("AAAA0003");
  bare_pi.device_id = "BBBB0006";
  bare_pi.capabilities.reset();
  auto& pi_no_camera = devices["BBBB0007"] = devices.at("AAAA0003");
  pi_no_camera.device_id = "BBBB0007";
  pi_no_camera.capabilities->camera = false;
  pi_no_camera.capabilities->audio_outputs = 0;
  // Still a tablet, so it passes the type requirement and fails on the camera. The television in
  // the row before fails on the type, which keeps the two messages apart.
  auto& blind = devices["BBBB0008"] = devices.at("AAAA0001");
  blind.device_id = "BBBB0008";
  blind.camera_availability = shared::CameraAvailability::None;
  // The video must exist before the table runs, since the valid tracking row expects success. The
  // audio rows name x.mp3, which is never created, and still get a device message: the device is
  // judged before the media file.
  const std::string video = file("v.mp4");
  run_cases(*this, dir,
            {
                {"puzzle on a TV", "keypad_puzzle", R"({"device":"AAAA0002","code":"A1"})",
                 "node 'n1' (tablet_puzzle) invalid device: 'device' requires device type Tablet"},
                {"story on a Pi", "story", R"({"device":"AAAA0003"})",
                 "node 'n1' (story_screen) invalid device: 'device' requires device type Tablet or Android TV"},
                {"audio on a switch", "audio", R"({"device":"AAAA0004","audio":"x.mp3"})",
                 "node 'n1' (audio_playback) invalid device: 'device' requires device type Tablet or Android TV or "
                 "RaspberryPiZeroW or RaspberryPiZero2W or RaspberryPi5"},
                {"audio on a Pi without outputs", "audio", R"({"device":"BBBB0007","audio":"x.mp3"})",
                 "node 'n1' (audio_playback) invalid device: 'device' requires a connected USB audio output"},
                {"audio on a Pi without capabilities", "audio", R"({"device":"BBBB0006","audio":"x.mp3"})",
                 "node 'n1' (audio_playback) invalid device: 'device' requires a connected USB audio output"},
                {"RFID without capabilities", "rfid_reader", R"({"device":"BBBB0006"})",
                 "node 'n1' (rfid_reader) invalid device: 'device' requires a sensor device with at least 1 RFID reader"},
                {"camera object without camera", "camera_object_sensor", R"({"device":"BBBB0007"})",
                 "node 'n1' (camera_object_sensor) invalid device: 'device' requires a sensor device with a connected "
                 "camera"},
                {"tracking on a TV", "tracking", R"({"device":"AAAA0001","tracking_device":"AAAA0002","video":"$DIR/v.mp4"})",
                 "node 'n1' (face_tracking_video) invalid tracking_device: 'tracking_device' requires device type Tablet"},
                {"tracking without camera", "tracking",
                 R"({"device":"AAAA0001","tracking_device":"BBBB0008","video":"$DIR/v.mp4"})",
                 "node 'n1' (face_tracking_video) invalid tracking_device: 'tracking_device' requires a device with a "
                 "camera"},
                {"tracking fine", "tracking", R"({"device":"AAAA0001","tracking_device":"AAAA0001","video":"$DIR/v.mp4"})",
                 std::nullopt},
            });
  // The same step as the "tracking fine" row, built from the path that file() returned instead of
  // through the "$DIR" replacement.
  EXPECT_EQ(one("tracking", Json::parse(R"({"device":"AAAA0001","tracking_device":"AAAA0001","video":")" + video + "\"}")),
            std::nullopt);
  // The Pi has one switch and one touch sensor, so both demands fall short (1 of 2 and 1 of 3).
  // One message comes back, for the switches, and it uses the plural because more than one is
  // required; the RFID row above shows the singular.
  const DeviceRequirements plural{.switches = 2, .touch_sensors = 3};
  EXPECT_EQ(validate_device_requirements("device", devices.at("AAAA0003"), plural),
            "'device' requires a sensor device with at least 2 switches");
}

TEST_F(Startability, MediaFiles) {
  // The limit is decimal: 2'000'000'000 bytes still pass and one more fails. A binary 2 GiB would
  // be 2'147'483'648 bytes, and over.mp3 would then slip through.
  file("exact.mp3", 2'000'000'000);
  file("over.mp3", 2'000'000'001);
  // Ten zero bytes under an upper-case extension pass as audio, so the extension is matched
  // without regard to case and the content is not examined as sound.
  file("LOUD.MP3");
  // These files really exist, so "does not exist" in their rows cannot come from an absent file.
  // It has to come from the name: no dot at all, nothing after the dot, or an extension that does
  // not suit the field.
  file("nodot");
  file("trailing.");
  file("bg.PNG");
  file("bg.txt");
  // One oversized film serves two fields. As a video it is a "video file" over the limit and as a
  // background a "background file", so films are accepted as backgrounds and get as far as the
  // size check.
  file("big.mkv", 2'000'000'001);
  const std::string a = "node 'n1' (audio_playback) ";
  // A bare JSON member without braces. The rows add the opening brace, their own fields and the
  // closing brace around it.
  const std::string tablet = R"("device":"AAAA0001")";
  // Padding around a path is trimmed, as the message for over.mp3 shows. For volume the bounds are
  // inclusive: 200 passes while 0 and 201 fail, and -4 and 2.5 are let through. A null loop is not
  // the same as an absent one. A blank background raises no path error but still has
  // scale_background tested, whereas an absent background skips that test.
  run_cases(*this, dir,
            {
                {"exact limit", "audio", "{" + tablet + R"(,"audio":"$DIR/exact.mp3"})", std::nullopt},
                {"one byte over", "audio", "{" + tablet + R"(,"audio":" $DIR/over.mp3 "})",
                 a + "invalid audio file: audio file '" + (dir / "over.mp3").string() + "' exceeds 2GB limit"},
                {"upper-case extension", "audio", "{" + tablet + R"(,"audio":"$DIR/LOUD.MP3"})", std::nullopt},
                // A file no step may send reads as missing, whatever its name promised.
                {"no dot", "audio", "{" + tablet + R"(,"audio":"$DIR/nodot"})",
                 a + "invalid audio file: file '" + (dir / "nodot").string() + "' does not exist"},
                {"trailing dot", "audio", "{" + tablet + R"(,"audio":"$DIR/trailing."})",
                 a + "invalid audio file: file '" + (dir / "trailing.").string() + "' does not exist"},
                {"a picture as sound", "audio", "{" + tablet + R"(,"audio":"$DIR/bg.PNG"})",
                 a + "invalid audio file: file '" + (dir / "bg.PNG").string() + "' does not exist"},
                {"a picture as a film", "video", "{" + tablet + R"(,"video":"$DIR/bg.PNG"})",
                 "node 'n1' (video_playback) invalid video file: file '" + (dir / "bg.PNG").string() + "' does not exist"},
                {"a film as a background", "story", "{" + tablet + R"(,"background":"$DIR/big.mkv"})",
                 "node 'n1' (story_screen) invalid background: background file '" + (dir / "big.mkv").string() +
                     "' exceeds 2GB limit"},
                {"sound as a picture", "story", "{" + tablet + R"(,"image_files":["$DIR/LOUD.MP3"]})",
                 "node 'n1' (story_screen) invalid image file: file '" + (dir / "LOUD.MP3").string() + "' does not exist"},
                {"missing file", "audio", "{" + tablet + R"(,"audio":"$DIR/none.mp3"})",
                 a + "invalid audio file: file '" + (dir / "none.mp3").string() + "' does not exist"},
                {"empty path", "audio", "{" + tablet + R"(,"audio":"  "})", a + "invalid audio file: path is empty"},
                {"no audio", "audio", "{" + tablet + "}", a + "missing audio path"},
                {"volume 0", "audio", "{" + tablet + R"(,"audio":"$DIR/LOUD.MP3","volume_percent":0})",
                 a + "volume_percent must be between 1 and 200"},
                {"volume 201", "audio", "{" + tablet + R"(,"audio":"$DIR/LOUD.MP3","volume_percent":201})",
                 a + "volume_percent must be between 1 and 200"},
                {"volume 200, -4, 2.5, text", "audio",
                 "{" + tablet + R"(,"audio":"$DIR/LOUD.MP3","volume_percent":200})", std::nullopt},
                {"negative volume untested", "audio", "{" + tablet + R"(,"audio":"$DIR/LOUD.MP3","volume_percent":-4})",
                 std::nullopt},
                {"fractional volume untested", "audio",
                 "{" + tablet + R"(,"audio":"$DIR/LOUD.MP3","volume_percent":2.5})", std::nullopt},
                {"loop null", "audio", "{" + tablet + R"(,"audio":"$DIR/LOUD.MP3","loop":null})",
                 a + "loop must be a boolean"},
                {"big video", "video", "{" + tablet + R"(,"video":"$DIR/big.mkv"})",
                 "node 'n1' (video_playback) invalid video file: video file '" + (dir / "big.mkv").string() +
                     "' exceeds 2GB limit"},
                {"background upper-case", "story", "{" + tablet + R"(,"background":"$DIR/bg.PNG"})", std::nullopt},
                {"background text file", "story", "{" + tablet + R"(,"background":"$DIR/bg.txt"})",
                 "node 'n1' (story_screen) invalid background: file '" + (dir / "bg.txt").string() + "' does not exist"},
                {"blank background still tests scale", "story", "{" + tablet + R"(,"background":"  ","scale_background":1})",
                 "node 'n1' (story_screen) scale_background must be a boolean"},
                {"absent background skips scale", "story", "{" + tablet + R"(,"scale_background":1})", std::nullopt},
                {"images", "story", "{" + tablet + R"(,"image_files":"x"})",
                 "node 'n1' (story_screen) image_files is not an array"},
                {"image entry", "story", "{" + tablet + R"(,"image_files":[3]})",
                 "node 'n1' (story_screen) has non-string image path entry"},
                {"missing image", "story", "{" + tablet + R"(,"image_files":["$DIR/none.png"]})",
                 "node 'n1' (story_screen) invalid image file: file '" + (dir / "none.png").string() + "' does not exist"},
            });
}

// What a device's copy refuses, the start check reads as missing: nothing of it is read, and a
// FIFO named like a film does not hold the check.
TEST_F(Startability, PathsNoStepMaySendReadAsMissing) {
  // The helper gets a media folder under the test directory and the console's data folder. Its
  // paths run through the same four fields that the table above tests with ordinary files.
  const auto hostile = test_support::make_hostile_media_paths(dir / "media", *data_dir);
  const std::string tablet = R"("device":"AAAA0001")";
  for (const auto& p : hostile) {
    if (p.empty()) continue;  // an empty path has its own message
    SCOPED_TRACE(p);
    // The message must quote the path exactly as the step gave it, not a resolved or shortened
    // form.
    const std::string missing = "file '" + p + "' does not exist";
    // Going through a Json value lets dump() add the quotes and escape special characters, so an
    // odd path still forms valid JSON. Plain joining, as with "$DIR", would break on a quote or a
    // backslash.
    const Json path(p);
    // Video, audio, background and image list are checked one by one, because each wraps the same
    // reason in its own prefix. A field that handled such a path differently would show up here
    // alone.
    EXPECT_EQ(one("video", Json::parse("{" + tablet + ",\"video\":" + path.dump() + "}")),
              "node 'n1' (video_playback) invalid video file: " + missing);
    EXPECT_EQ(one("audio", Json::parse("{" + tablet + ",\"audio\":" + path.dump() + "}")),
              "node 'n1' (audio_playback) invalid audio file: " + missing);
    EXPECT_EQ(one("story", Json::parse("{" + tablet + ",\"background\":" + path.dump() + "}")),
              "node 'n1' (story_screen) invalid background: " + missing);
    EXPECT_EQ(one("story", Json::parse("{" + tablet + ",\"image_files\":[" + path.dump() + "]}")),
              "node 'n1' (story_screen) invalid image file: " + missing);
  }
}

TEST_F(Startability, NodeFieldRules) {
  // Must exist before the table runs, because the assertion after it claims that none of these
  // rows logged a warning, including the ones with a numeric and a null font.
  diagnostics::LogCapture capture;
  const std::string tablet = R"("device":"AAAA0001")";
  const std::string pz = "node 'n1' (tablet_puzzle) ";
  const std::string plug = R"("device":"AAAA0004")";
  const std::string cam = R"("device":"AAAA0003")";
  // A minimal valid rule covering the whole box from 0 to 1. Without it the focus rows would stop
  // at "must have at least one object rule".
  const std::string rules = R"("rules":[{"type":"inside_box","class_id":1,"box":{"x":0,"y":0,"width":1,"height":1}}])";
  // Bounds are tested on both sides: 8 characters pass and 9 fail, focus 20 passes and 20.5 fails.
  // Duration 0 matters when switching on and is ignored for power_off, while a repeat_count of
  // 10000 is refused even with repeat off. In "twice the same reference" the first entry is
  // already refused for its type, so the duplicate message does not appear; the next test brings
  // it out.
  run_cases(*this, dir,
            {
                {"eight characters", "keypad_puzzle", "{" + tablet + R"(,"code":"ABCD1234"})", std::nullopt},
                {"nine characters", "keypad_puzzle", "{" + tablet + R"(,"code":"ABCD12345"})",
                 pz + "code must be 1-8 uppercase letters or digits"},
                {"lower case", "keypad_puzzle", "{" + tablet + R"(,"code":"abc"})",
                 pz + "code must be 1-8 uppercase letters or digits"},
                {"space", "keypad_puzzle", "{" + tablet + R"(,"code":"A B"})",
                 pz + "code must be 1-8 uppercase letters or digits"},
                {"non-ASCII", "keypad_puzzle", "{" + tablet + R"(,"code":"Ä"})",
                 pz + "code must be 1-8 uppercase letters or digits"},
                {"no code", "keypad_puzzle", "{" + tablet + "}", pz + "code must be 1-8 uppercase letters or digits"},
                {"numeric font", "keypad_puzzle", "{" + tablet + R"(,"code":"A","font_id":3})",
                 pz + "font_id must be a string when present"},
                {"null font", "keypad_puzzle", "{" + tablet + R"(,"code":"A","font_id":null})", std::nullopt},
                {"twice the same reference", "hint", "{" + tablet + R"(,"referenced_node_ids":["n1"," n1 "]})",
                 "node 'n1' (clue_hint_display) references unsupported node 'n1' (clue_hint_display)"},
                {"null references", "hint", "{" + tablet + R"(,"referenced_node_ids":null})",
                 "node 'n1' (clue_hint_display) referenced_node_ids is not an array"},
                {"missing reference", "hint", "{" + tablet + R"(,"referenced_node_ids":["zz"]})",
                 "node 'n1' (clue_hint_display) references missing node 'zz'"},
                {"empty reference", "hint", "{" + tablet + R"(,"referenced_node_ids":[" "]})",
                 "node 'n1' (clue_hint_display) has empty referenced node id"},
                {"power off with duration 0", "shelly_plug", "{" + plug + R"(,"mode":"power_off","duration":0})",
                 std::nullopt},
                {"power on with duration 0", "shelly_plug", "{" + plug + R"(,"duration":0})",
                 "node 'n1' (prop_activation): duration must be between 1 and 9999 seconds when set"},
                {"null duration", "shelly_plug", "{" + plug + R"(,"duration":null})", std::nullopt},
                {"repeat count 10000", "shelly_plug", "{" + plug + R"(,"repeat_count":10000,"repeat":false})",
                 "node 'n1' (prop_activation): repeat count must be between 0 and 9999"},
                {"repeat delay 0", "shelly_plug", "{" + plug + R"(,"repeat_delay":0})",
                 "node 'n1' (prop_activation): repeat delay must be between 1 and 9999 seconds"},
                {"no rules", "camera_object_sensor", "{" + cam + "}",
                 "node 'n1' (camera_object_sensor) must have at least one object rule"},
                {"focus 20", "camera_object_sensor", "{" + cam + "," + rules + R"(,"focus":20})", std::nullopt},
                {"focus 20.5", "camera_object_sensor", "{" + cam + "," + rules + R"(,"focus":20.5})",
                 "node 'n1' (camera_object_sensor) focus must be between 0.0 and 20.0"},
                {"focus negative", "camera_object_sensor", "{" + cam + "," + rules + R"(,"focus":-0.1})",
                 "node 'n1' (camera_object_sensor) focus must be between 0.0 and 20.0"},
                {"focus text", "camera_object_sensor", "{" + cam + "," + rules + R"(,"focus":"5"})",
                 "node 'n1' (camera_object_sensor) focus must be a number between 0.0 and 20.0"},
                {"set focus null", "camera_object_sensor", "{" + cam + "," + rules + R"(,"set_device_focus":null})",
                 "node 'n1' (camera_object_sensor) set_device_focus must be a boolean"},
            });
  EXPECT_TRUE(capture.with_event("rpc.validate_experience_startable").empty());
  // An unknown font does not prevent the start; it leaves a warning. A font_id that is not a
  // string does prevent it, as the table shows.
  EXPECT_EQ(one("keypad_puzzle", Json::parse("{" + tablet + R"(,"code":"A","font_id":"no-such-font"})")), std::nullopt);
  auto warned = capture.with_event("rpc.validate_experience_startable");
  // Stops the test when the count is wrong, since the next lines index the first record. The
  // message text names neither the node nor the font, so the font is looked up in the record's
  // fields.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "Node () requested unsupported puzzle font ; defaulting on playback");
  EXPECT_EQ(warned[0].kv()["font_id"], "no-such-font");
}

TEST_F(Startability, ClueReferencesAcrossTheGraph) {
  // The hint refers to a node further down the list, so references are resolved against the whole
  // graph and not just the nodes before it. " later " is trimmed to "later", which makes the two
  // entries duplicates. No edges are needed for a reference.
  Json nodes = Json::parse(R"([
    {"id":"h","type":"hint","data":{"device":"AAAA0001","referenced_node_ids":["later"," later "]}},
    {"id":"later","type":"switch","data":{"device":"AAAA0003","switch_id":"s1"}},
    {"id":"st","type":"story","data":{"device":"AAAA0001"}},
    {"id":"e","type":"end","data":{}}])");
  EXPECT_EQ(validate_experience_startable("exp", nodes, Json::array(), devices, room_assigned, kNow, data_dir),
            "node 'h' (clue_hint_display) cannot reference the same node more than once");
  // "later" is a switch and may be referenced, so the check moves on to "st" and refuses it as a
  // story screen.
  nodes[0]["data"]["referenced_node_ids"] = Json::array({"later", "st"});
  EXPECT_EQ(validate_experience_startable("exp", nodes, Json::array(), devices, room_assigned, kNow, data_dir),
            "node 'h' (clue_hint_display) references unsupported node 'st' (story_screen)");
  // With the bad entries gone the same graph starts. This proves that the two messages above came
  // from the references and not from something else in the graph, such as its lack of edges or of
  // a start node.
  nodes[0]["data"]["referenced_node_ids"] = Json::array({"later"});
  EXPECT_EQ(validate_experience_startable("exp", nodes, Json::array(), devices, room_assigned, kNow, data_dir),
            std::nullopt);
}

TEST_F(Startability, SensorAssignments) {
  const std::string pi = R"("device":"AAAA0003")";
  // A disabled binding does not count as a selection. Reader ids are used as written: "  " is
  // blank, but " r1" is looked up with its space and not found, unlike device ids, which are
  // trimmed. Of the touch points the first six count, so a seventh alone selects nothing, while a
  // list of seven with the first one set fails on its length. A shorter list is accepted.
  run_cases(*this, dir,
            {
                {"no enabled reader", "rfid_reader", "{" + pi + R"(,"rfid_bindings":[{"reader_id":"r1","enabled":false}]})",
                 "node 'n1': Select at least one enabled RFID reader"},
                {"reader twice", "rfid_reader",
                 "{" + pi + R"(,"rfid_bindings":[{"reader_id":"r1","required_tag":"A"},{"reader_id":"r1","required_tag":"B"}]})",
                 "node 'n1': Duplicate RFID reader assignment"},
                {"blank reader", "rfid_reader", "{" + pi + R"(,"rfid_bindings":[{"reader_id":"  ","required_tag":"A"}]})",
                 "node 'n1': Reselect and save the sensor assignment"},
                {"padded reader id", "rfid_reader", "{" + pi + R"(,"rfid_bindings":[{"reader_id":" r1","required_tag":"A"}]})",
                 "node 'n1': Selected sensor  r1 is unavailable"},
                {"no tag", "rfid_reader", "{" + pi + R"(,"rfid_bindings":[{"reader_id":"r1"}]})",
                 "node 'n1': Assign a tag to every enabled RFID reader"},
                {"switch fine", "switch", "{" + pi + R"(,"switch_id":"s1"})", std::nullopt},
                {"seventh point only", "touch_sensor",
                 "{" + pi + R"(,"touch_sensor_id":"t1","enabled_touch_points":[false,false,false,false,false,false,true]})",
                 "node 'n1': Select at least one touch point"},
                {"seven points", "touch_sensor",
                 "{" + pi + R"(,"touch_sensor_id":"t1","enabled_touch_points":[true,false,false,false,false,false,false]})",
                 "node 'n1': Touch sensors support six points"},
                {"two points", "touch_sensor", "{" + pi + R"(,"touch_sensor_id":"t1","enabled_touch_points":[false,true]})",
                 std::nullopt},
                {"unreadable settings", "switch", "{" + pi + R"(,"switch_id":5})",
                 "node 'n1' has invalid sensor settings: invalid type: integer `5`, expected a string"},
            });
  // The fresh flag stays true, so age alone makes s1 unavailable: 31 seconds here against 1 second
  // in the table, where the same step passed. This comes after run_cases() because those rows need
  // live readings.
  devices.at("AAAA0003").sensors.applied_at = kNow - std::chrono::seconds(31);
  EXPECT_EQ(one("switch", Json::parse("{" + pi + R"(,"switch_id":"s1"})")), "node 'n1': Selected sensor s1 is unavailable");
}

}  // namespace
}  // namespace corvane::devices
