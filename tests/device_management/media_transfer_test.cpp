// Media hashes, the path rule, presence checks and uploads to a one-shot TLS receiver.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <boost/asio/strand.hpp>
#include "device_management_support.hpp"
#include "peers/file_receiver.hpp"
#include "support/hostile_media.hpp"

namespace corvane::devices::test {
namespace {

using namespace shared::device_service;
using test_peers::FileReceiver;
using test_peers::SimReply;
namespace fs = std::filesystem;

// The steps that `step_plays` adds name this device, so an upload test has to connect its device
// under the same id.
constexpr const char* kMediaPi = "0A1B2C3D";

// Writes a file of known size, content and modified time, the parts the tests' expected hashes are
// made from. The default time gives 1700000000 seconds and 123000 microseconds, and so the
// "1700000000123" in those hashes.
fs::path write_file(const fs::path& p, std::size_t size, std::int64_t mtime_ms = 1'700'000'000'123) {
  {
    // The inner block closes the stream before the time is set; a later flush would replace it
    // with the current time.
    std::ofstream out(p, std::ios::binary);
    // The bytes run 3, 10, 17 and so on through all 256 values, so a lost or repeated byte shows
    // in a comparison.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
  }
  struct timeval tv[2];
  for (auto& t : tv) {
    t.tv_sec = static_cast<time_t>(mtime_ms / 1000);
    t.tv_usec = static_cast<suseconds_t>((mtime_ms % 1000) * 1000);
    // Division rounds toward zero, so a time before 1970 can leave negative microseconds, which
    // have to be borrowed from the seconds: -1500 ms gives -1 s and -500000 us, and becomes -2 s
    // and 500000 us.
    if (mtime_ms < 0 && t.tv_usec != 0) {
      t.tv_sec -= 1;
      t.tv_usec += 1'000'000;
    }
  }
  ::utimes(p.c_str(), tv);
  return p;
}

// A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Adds what uploads need to the signed-in console: a directory for media, a run with steps that
// play the files, and receivers the simulated device can open. A successful upload needs all of
// them, with the run started before its steps are added.
class MediaTest : public DeviceCommandsTest {
 public:
  MediaTest() {
    // Next to the data directory and not inside it, because the path rule refuses files in there.
    media = dir / "media";
    fs::create_directories(media);
  }
  // Replaces the experience's entry as a whole, so steps added to an earlier run are gone.
  void start_run(const std::string& experience, const std::string& run) {
    app::WorkflowRuntime r;
    r.experience_id = experience;
    r.run_id = run;
    app::lock_app_state(*app)->workflow_runtimes[experience] = r;
  }
  // Removes the entry under the lock; an upload still under way then finds its run missing and
  // cancels.
  void end_run(const std::string& experience) { app::lock_app_state(*app)->workflow_runtimes.erase(experience); }
  // A step of run e1 on the Pi that plays `path` as its name says (a picture otherwise), or as `type`.
  void step_plays(const std::string& path, std::string type = {}) {
    if (type.empty()) {
      // A name with no known media extension has no kind, compares unequal to both and ends up as
      // a picture step.
      const auto kind = device_management::media_kind_of(device_management::media_extension(path));
      type = kind == device_management::MediaKind::video   ? "video_playback"
             : kind == device_management::MediaKind::audio ? "audio_playback"
                                                           : "story_screen";
    }
    Json data{{"device", kMediaPi}};
    // The path goes into the field that belongs to the step type; pictures are a list, while video
    // and audio are single names.
    if (type == "video_playback" || type == "face_tracking_video") data["video"] = path;
    else if (type == "audio_playback") data["audio"] = path;
    else data["image_files"] = Json::array({path});
    auto s = app::lock_app_state(*app);
    auto it = s->workflow_runtimes.find("e1");
    // Without a run there is nothing to add the step to, and the call does nothing. Steps pile up
    // otherwise, so a test can hold a mismatched step and a matching one at once.
    if (it != s->workflow_runtimes.end()) it->second.nodes.push_back(Json{{"id", "n1"}, {"type", type}, {"data", data}});
  }

  // A receiver that the device opens on start_receive_file_server.
  FileReceiver& receiver(test_peers::SimDevice& sim, FileReceiver::Options options) {
    // Without a certificate of its own the receiver shows the device's, which the upload accepts;
    // a test passes another to make the TLS connection fail.
    if (options.cert_pem.empty()) {
      options.cert_pem = device_certificate().cert_pem;
      options.key_pem = device_certificate().key_pem;
    }
    // Held by pointer, so that references returned earlier stay valid when the vector grows.
    receivers.push_back(std::make_unique<FileReceiver>(runtime->executor(), std::move(options)));
    // The device's next answer names the port of the newest receiver, so a test calls this before
    // each upload that should reach a fresh one.
    sim.on<StartReceiveFileServer>(
        SimReply::value(shared::make_reply<StartReceiveFileServer>(receivers.back()->port())));
    return *receivers.back();
  }
  // Adds the matching step first, so a refusal has some other cause than a missing step. The step
  // goes to the run of e1 even when `run` names a different one, which is how a stale run id is
  // tried.
  Json upload(const fs::path& p, const std::string& run = "r1") {
    step_plays(p.string());
    return call("upload_file", {{"path", p.string()}, {"deviceId", kMediaPi}, {"experienceId", "e1"}, {"runId", run}});
  }
  // Lists the reported percentages in order and checks on the way that each event names the right
  // run.
  std::vector<int> percentages() {
    std::vector<int> out;
    for (auto& p : shell.payloads("update_upload_percentage")) {
      EXPECT_EQ(p["experienceId"], "e1");
      EXPECT_EQ(p["runId"], "r1");
      out.push_back(p["percentage"].get<int>());
    }
    return out;
  }
  // The kv of the upload's end record.
  static Json upload_end(const diagnostics::LogCapture& capture) {
    // Takes the first end record, so a capture should cover one upload. Without one the result is
    // an empty object, and a comparison of its fields fails.
    for (auto& r : capture.records()) {
      const auto e = r.event();
      if (e == "file.upload.finished" || e == "file.upload.failed" || e == "file.upload.cancelled") {
        return r.kv();
      }
    }
    return Json::object();
  }

  fs::path media;
  // Keeps the receivers until the test ends, so their references and ports stay usable after an
  // upload.
  std::vector<std::unique_ptr<FileReceiver>> receivers;
};

TEST_F(MediaTest, HashIsSizeModifiedTimeAndExtension) {
  // The hash is size, modified time in milliseconds and the text after the last dot. A name
  // without an extension keeps the final dot, a leading dot starts no extension, and letter case
  // is kept: "clip.tar.GZ" ends in "GZ".
  const std::pair<std::string, std::string> cases[] = {
      {"intro.mp4", "10_1700000000123.mp4"},
      {"README", "10_1700000000123."},
      {".mp4", "10_1700000000123."},
      {"clip.tar.GZ", "10_1700000000123.GZ"},
  };
  for (const auto& [name, hash] : cases) {
    auto p = write_file(media / name, 10);
    EXPECT_EQ(device_management::media_file_hash(p)->hash, hash) << name;
  }
  EXPECT_EQ(call("get_hash", {{"path", (media / "intro.mp4").string()}}), Json("10_1700000000123.mp4"));
  // A file dated before 1970 has no hash the command would give; it is answered as if it were
  // missing.
  auto old = write_file(media / "old.mp4", 3, -5000);
  EXPECT_EQ(call("get_hash", {{"path", old.string()}}), error("File not found: " + old.string()));
}

// A path from an experience (the cloud's too) reaches a device only when it names a media file
// of one kind, links and all, outside the data directory; nothing else is read or sent.
TEST_F(MediaTest, OnlyMediaFilesOutsideTheDataDirectoryReachADevice) {
  auto& sim = connected_device(kMediaPi, "RaspberryPi5");
  start_run("e1", "r1");
  auto& r = receiver(sim, {});
  // These paths must be refused by all three commands with the text a missing file gets, so the
  // answer does not tell why.
  const auto refused = test_support::make_hostile_media_paths(
      media / "hostile", *storage::resolve_app_data_dir(app->state<storage::StorageHost>()));
  for (const auto& p : refused) {
    const Json not_found = error("File not found: " + p);
    EXPECT_EQ(call("get_hash", {{"path", p}}), not_found) << p;
    EXPECT_EQ(call("is_file_present", {{"experienceId", "e1"}, {"runId", "r1"}, {"path", p}, {"deviceId", kMediaPi}}),
              not_found)
        << p;
    // With a step that plays the path, the refusal of the upload comes from the path rule and not
    // from a missing step.
    step_plays(p);
    EXPECT_EQ(call("upload_file", {{"path", p}, {"deviceId", kMediaPi}, {"experienceId", "e1"}, {"runId", "r1"}}),
              not_found)
        << p;
  }
  // A refusal has to come before the device is asked, so neither kind of request may have arrived.
  EXPECT_TRUE(seen<IsFilePresent>(sim).empty());
  EXPECT_TRUE(seen<StartReceiveFileServer>(sim).empty());
  EXPECT_TRUE(r.received().empty());

  // The last entry is just a name until the link to the picture is made below.
  const fs::path accepted[] = {write_file(media / "photo.PNG", 5), write_file(media / "sound.mp3", 6),
                               write_file(media / "clip.mov", 7), media / "photo-link.jpg"};
  fs::create_symlink(accepted[0], accepted[3]);
  for (const auto& p : accepted) {
    // A new receiver for each file, so that the bytes compared belong to this upload alone.
    auto& rx = receiver(sim, {});
    EXPECT_EQ(call("get_hash", {{"path", p.string()}}).is_string(), true) << p;
    EXPECT_EQ(upload(p), Json(nullptr)) << p;
    EXPECT_TRUE(eventually([&] { return rx.finished(); }));
    EXPECT_EQ(rx.received(), bytes_of(p)) << p;
  }
  // Through a link, size and time are those of the target but the extension is that of the link:
  // the 5-byte photo.PNG goes out as "jpg".
  EXPECT_EQ(seen<StartReceiveFileServer>(sim).back().file_hash, "5_1700000000123.jpg");
}

// An upload sends a file only as what a step of its run plays on that device: a film named by a
// picture step, or a file no step of the run names there, is as absent as a missing file.
TEST_F(MediaTest, AnUploadSendsOnlyWhatAStepOfTheRunPlaysThere) {
  auto& sim = connected_device(kMediaPi, "RaspberryPi5");
  start_run("e1", "r1");
  auto& r = receiver(sim, {});
  const fs::path film = write_file(media / "film.mp4", 9);
  const fs::path still = write_file(media / "still.png", 4);
  // Unlike `upload`, this adds no step, so the test decides what the run plays.
  const auto send = [&](const fs::path& p) {
    return call("upload_file", {{"path", p.string()}, {"deviceId", kMediaPi}, {"experienceId", "e1"}, {"runId", "r1"}});
  };
  // The run is current and the file is a good one, but no step names it yet.
  EXPECT_EQ(send(film), error("File not found: " + film.string()));
  // The file and the device match now, but a picture step does not play a film; the still in a
  // video step below is the reverse case.
  step_plays(film.string(), "story_screen");
  EXPECT_EQ(send(film), error("File not found: " + film.string()));
  step_plays(still.string(), "video_playback");
  EXPECT_EQ(send(still), error("File not found: " + still.string()));
  {
    // A step of the run on another device.
    auto s = app::lock_app_state(*app);
    // This step names the film, but for a device whose id differs in the last digit.
    s->workflow_runtimes["e1"].nodes.push_back(
        Json{{"id", "n2"}, {"type", "video"}, {"data", {{"device", "0A1B2C3E"}, {"video", film.string()}}}});
  }
  EXPECT_EQ(send(film), error("File not found: " + film.string()));
  EXPECT_TRUE(seen<StartReceiveFileServer>(sim).empty());
  EXPECT_TRUE(r.received().empty());

  // A face tracking step plays a film too. The earlier steps are still in the run, so one matching
  // step is enough among others that do not match.
  step_plays(film.string(), "face_tracking_video");
  EXPECT_EQ(send(film), Json(nullptr));
  EXPECT_TRUE(eventually([&] { return r.finished(); }));
  EXPECT_EQ(r.received(), bytes_of(film));
}

// The back end's lists are the ones the editor's file dialog offers.
TEST(MediaKinds, MatchTheFileDialogsFilters) {
  // Reads the front end's source as text, so the declarations must keep the form `export const
  // NAME = [` with single-quoted items for this test to find them.
  std::ifstream in(std::string(CORVANE_FRONTEND_SOURCE) + "/src/lib/service/file_dialog.ts");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(text.empty());
  const std::pair<const char*, device_management::MediaKind> lists[] = {
      {"VIDEO_EXTENSIONS", device_management::MediaKind::video}, {"AUDIO_EXTENSIONS", device_management::MediaKind::audio}, {"IMAGE_EXTENSIONS", device_management::MediaKind::image}};
  for (const auto& [name, kind] : lists) {
    const auto at = text.find(std::string("export const ") + name + " = [");
    ASSERT_NE(at, std::string::npos) << name;
    const auto open = text.find('[', at);
    const std::string items = text.substr(open + 1, text.find(']', open) - open - 1);
    std::vector<std::string> front;
    // `q` stands on an opening quote; the inner find gives the closing one and the outer find the
    // next opening one. In `'mp4', 'mov'` it goes from 0 past 4 to 7.
    for (std::size_t q = items.find('\''); q != std::string::npos; q = items.find('\'', items.find('\'', q + 1) + 1))
      front.push_back(items.substr(q + 1, items.find('\'', q + 1) - q - 1));
    const auto back = device_management::media_extensions(kind);
    // Compares the order as well as the content.
    EXPECT_EQ(front, std::vector<std::string>(back.begin(), back.end())) << name;
    // Looks each extension up again, which also shows that none of them is claimed by another kind
    // first.
    for (const auto& e : front) EXPECT_EQ(device_management::media_kind_of(e), kind) << e;
  }
  // The lookup ignores letter case and wants the whole extension, so a mere beginning such as
  // "jpe" has no kind.
  EXPECT_EQ(device_management::media_kind_of("MP4"), device_management::MediaKind::video);
  EXPECT_EQ(device_management::media_kind_of("jpe"), std::nullopt);
}

// Asks with no run started: a presence check, unlike an upload, does not need the run to be
// current.
TEST_F(MediaTest, PresenceIsTheDevicesAnswer) {
  auto& sim = connected_device(kMediaPi, "RaspberryPi5");
  auto p = write_file(media / "v.mp4", 10);
  auto ask = [&](const std::string& id) {
    return call("is_file_present", {{"experienceId", "e1"}, {"runId", "r1"}, {"path", p.string()}, {"deviceId", id}});
  };
  sim.on<IsFilePresent>(SimReply::value(shared::make_reply<IsFilePresent>(std::optional<bool>(true))));
  // The id is accepted with spaces around it and in lower case.
  EXPECT_EQ(ask(" 0a1b2c3d "), Json(true));
  ASSERT_EQ(seen<IsFilePresent>(sim).size(), 1u);
  // The device is asked by hash and size, not by path.
  EXPECT_EQ(seen<IsFilePresent>(sim)[0].file_hash, "10_1700000000123.mp4");
  EXPECT_EQ(seen<IsFilePresent>(sim)[0].size, 10u);
  sim.on<IsFilePresent>(SimReply::value(shared::make_reply<IsFilePresent>(std::optional<bool>(false))));
  EXPECT_EQ(ask(kMediaPi), Json(false));
  // An answer without a value means the device could not tell, which must become an error and not
  // "absent".
  sim.on<IsFilePresent>(SimReply::value(shared::make_reply<IsFilePresent>(std::optional<bool>())));
  EXPECT_EQ(ask(kMediaPi), error("Error checking file presence: " + p.string()));
  // Seven digits are not an id at all, while the eight below are a proper id that no device has.
  EXPECT_EQ(ask("0a1b2c3"), error("invalid device_id: 0a1b2c3"));
  EXPECT_EQ(ask("11223344"), error("No device found: 11223344"));
}

TEST_F(MediaTest, UploadSendsTheBytesAndReportsProgress) {
  auto& sim = connected_device(kMediaPi, "RaspberryPi5");
  start_run("e1", "r1");
  struct Case {
    std::size_t size;
    FileReceiver::Ending ending;
    std::vector<int> events;
  };
  // There is one event for each chunk and one more at the end. An empty file has no chunk, so just
  // the last 100; three chunks and 5 bytes give 33, 66, 99, 100 for the four chunks and then the
  // final 100.
  const Case cases[] = {
      {0, FileReceiver::Ending::ack_byte, {100}},
      {device_management::kUploadChunkBytes, FileReceiver::Ending::no_byte, {100, 100}},
      {device_management::kUploadChunkBytes + 1, FileReceiver::Ending::ack_byte, {99, 100, 100}},
      {3 * device_management::kUploadChunkBytes + 5, FileReceiver::Ending::ack_byte, {33, 66, 99, 100, 100}},
  };
  for (const auto& c : cases) {
    // Drops the events of the previous case, which would otherwise be counted again.
    shell.clear();
    auto p = write_file(media / ("f" + std::to_string(c.size) + ".mp4"), c.size);
    auto& r = receiver(sim, {.ending = c.ending});
    diagnostics::LogCapture capture;
    EXPECT_EQ(upload(p), Json(nullptr)) << c.size;
    EXPECT_TRUE(eventually([&] { return r.finished(); }));
    EXPECT_EQ(r.received(), bytes_of(p)) << c.size;
    EXPECT_TRUE(r.saw_close_notify());
    EXPECT_EQ(percentages(), c.events) << c.size;
    auto end = upload_end(capture);
    EXPECT_EQ(end["event"], "file.upload.finished") << end.dump();
    EXPECT_EQ(end["stage"], "finished");
    // A receiver may close without sending its byte; the upload still succeeds and records 0
    // response bytes.
    EXPECT_EQ(end["response_bytes"], c.ending == FileReceiver::Ending::ack_byte ? 1 : 0);
    EXPECT_EQ(end["bytes_sent"], c.size);
    EXPECT_EQ(end["file_hash"], std::to_string(c.size) + "_1700000000123.mp4");
    EXPECT_EQ(seen<StartReceiveFileServer>(sim).back().file_hash, end["file_hash"]);
  }
}

TEST_F(MediaTest, UploadFailuresEndAtTheirStage) {
  auto& sim = connected_device(kMediaPi, "RaspberryPi5");
  auto p = write_file(media / "clip.mp4", 2 * device_management::kUploadChunkBytes);
  // No run exists yet, so `upload` adds no step and the command stops at the run check.
  EXPECT_EQ(upload(p), error("Rejected stale upload. experience_id=e1, run_id=r1"));
  start_run("e1", "r1");
  // Now a run is current, but under another id, which is refused just the same.
  EXPECT_EQ(upload(p, "r0"), error("Rejected stale upload. experience_id=e1, run_id=r0"));
  EXPECT_TRUE(seen<StartReceiveFileServer>(sim).empty());

  const auto other = test_peers::make_test_certificate("impostor");
  struct Case {
    FileReceiver::Options options;
    std::string error_prefix;
    std::string stage;  // acceptable stages, "|" between
  };
  // An empty prefix accepts whatever text the TLS library or the socket gives; those cases are
  // told apart by their stage.
  const Case cases[] = {
      {{.cert_pem = other.cert_pem, .key_pem = other.key_pem}, "", "tls_connect"},
      {{.ending = FileReceiver::Ending::stall_ack}, "File upload timed out: acknowledgement", "peer_completion"},
      {{.ending = FileReceiver::Ending::stall_read}, "File upload timed out: ", "sending|peer_completion"},
      {{.ending = FileReceiver::Ending::close_early, .close_after = 1000}, "", "sending|peer_completion"},
  };
  for (const auto& c : cases) {
    auto& r = receiver(sim, c.options);
    diagnostics::LogCapture capture;
    auto answer = upload(p);
    ASSERT_TRUE(answer.contains("error")) << c.stage;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_prefix)) << answer.dump();
    auto end = upload_end(capture);
    EXPECT_EQ(end["event"], "file.upload.failed") << end.dump();
    // Socket buffers decide whether a silent receiver stops the sending or the acknowledgement.
    EXPECT_NE(c.stage.find(end["stage"].get<std::string>()), std::string::npos) << answer.dump();
    // The receiver with the wrong certificate must not have been given a byte of the file.
    if (c.stage == "tls_connect") { EXPECT_TRUE(r.received().empty()); }
  }
}

TEST_F(MediaTest, AStopDuringAStalledUploadCancelsItWithinTheRunCheck) {
  auto& sim = connected_device(kMediaPi, "RaspberryPi5");
  // Several chunks and a receiver that does not read keep the upload going until the run is ended.
  auto p = write_file(media / "big.mp4", 8 * device_management::kUploadChunkBytes);
  start_run("e1", "r1");
  step_plays(p.string());
  receiver(sim, {.ending = FileReceiver::Ending::stall_read});
  diagnostics::LogCapture capture;
  // Started directly and not through `call`, which would block this thread until the upload ended
  // and leave no moment to stop the run.
  auto f = boost::asio::co_spawn(boost::asio::make_strand(runtime->executor()),
                                 device_management::upload_file(app, p.string(), kMediaPi, "e1", "r1"), boost::asio::use_future);
  // Gives the upload time to pass its first run check. Ended sooner, the run would be reported as
  // a stale upload, with a different text.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  end_run("e1");
  auto result = f.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Upload cancelled because the run is no longer preparing. experience_id=e1, run_id=r1");
  EXPECT_EQ(upload_end(capture)["event"], "file.upload.cancelled");
}

// The file is read on the disk pool, never on a runtime thread: while that pool is held, the
// copy waits for its next chunk; once let go it completes.
TEST_F(MediaTest, UploadReadsTheFileOnTheDiskPool) {
  auto& sim = connected_device(kMediaPi, "RaspberryPi5");
  auto p = write_file(media / "long.mp4", 4 * device_management::kUploadChunkBytes + 3);
  start_run("e1", "r1");
  step_plays(p.string());
  // Raised above the time the test holds the pool, so that the wait for the disk does not count as
  // a stall.
  app->state<device_management::UploadLimits>().write_stall = std::chrono::seconds(60);  // the disk may take long
  auto& r = receiver(sim, {});
  // The device opens its receiver only once the pool is held, before the first read.
  sim.on<StartReceiveFileServer>(SimReply::value(shared::make_reply<StartReceiveFileServer>(r.port()),
                                                 std::chrono::milliseconds(100)));
  auto f = boost::asio::co_spawn(boost::asio::make_strand(runtime->executor()),
                                 device_management::upload_file(app, p.string(), kMediaPi, "e1", "r1"), boost::asio::use_future);
  // Once the device has the request, what comes before the copy is done, and holding the pool from
  // here on stops the copy and not the checks.
  ASSERT_TRUE(eventually([&] { return !seen<StartReceiveFileServer>(sim).empty(); }));
  std::promise<void> held;
  std::promise<void> release;
  // Parks a task on the pool until `release` is set; `held` tells the test that it is running and
  // not just queued.
  boost::asio::post(runtime->blocking_pool(), [&held, go = release.get_future()]() mutable {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  // The delayed answer follows the manual clock, so the device opens its receiver now, with the
  // pool already held.
  manual->advance(std::chrono::milliseconds(100));
  // A full second of real time without an end shows that the copy is waiting and did not read the
  // file on some other thread.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  EXPECT_LT(r.received().size(), fs::file_size(p));
  release.set_value();
  auto done = f.get();
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(eventually([&] { return r.finished(); }));
  EXPECT_EQ(r.received(), bytes_of(p));
}

// An empty total counts as complete, which avoids a division by zero. The result is rounded down
// (1 of 3 is 33) and not capped (15 of 10 is 150), and the largest 64-bit values must still give
// 100 although the sent count times 100 does not fit.
TEST(UploadPercentage, EmptyFilesAreCompleteAndGrowingFilesPassAHundred) {
  EXPECT_EQ(device_management::upload_percentage(0, 0), 100u);
  EXPECT_EQ(device_management::upload_percentage(5, 0), 100u);
  EXPECT_EQ(device_management::upload_percentage(1, 3), 33u);
  EXPECT_EQ(device_management::upload_percentage(15, 10), 150u);
  EXPECT_EQ(device_management::upload_percentage(UINT64_MAX, UINT64_MAX), 100u);
}

}  // namespace
}  // namespace corvane::devices::test
