// Switch-offs owed to plugs that could not be reached: who owes them, who forgets them, the
// file they are kept in, and the session that delivers them.
#include <algorithm>
#include <utility>
#include <filesystem>
#include <mutex>

#include "foundation/atomic_file.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "shelly/shelly_power_off.hpp"
#include "shelly_test_support.hpp"
#include "storage/file_ops.hpp"

namespace corvane::devices::test {
using namespace corvane::shelly;
namespace {

namespace fs = std::filesystem;
using Owed = std::map<std::string, std::string>;
using Reply = test_peers::FakeShellyPlug::Reply;

TEST(OwedSwitchOffsFile, WrittenAndReadBack) {
  const Owed owed{{"0000000000AA", "workflow_stop"}, {"3C6105C0FFEE", "authentication_scope_change"}};
  EXPECT_EQ(parse_owed_switch_offs(serialize_owed_switch_offs(owed)).value(), owed);
  EXPECT_EQ(Json::parse(serialize_owed_switch_offs(owed)),
            Json::parse(R"({"owed_switch_offs":[{"device_id":"0000000000AA","reason":"workflow_stop"},
                            {"device_id":"3C6105C0FFEE","reason":"authentication_scope_change"}]})"));
  // Entries are read as far as they make sense; ids are normalised.
  EXPECT_EQ(parse_owed_switch_offs(R"({"owed_switch_offs":[{"device_id":" 3c6105c0ffee "},{"device_id":"xyz"},
                                      {"reason":"workflow_stop"},7]})")
                .value(),
            (Owed{{"3C6105C0FFEE", ""}}));
  for (const char* bad : {"", "[]", "{}", R"({"owed_switch_offs":{}})", "{\"owed_switch_offs\":["})
    EXPECT_FALSE(parse_owed_switch_offs(bad)) << bad;
}

// The real file system, with reads of one file or every write made to fail.
class OwedFileFaults : public storage::FileOps {
 public:
  std::expected<std::string, std::error_code> read_file(const fs::path& file) override {
    {
      std::lock_guard l(m);
      if (file == failing_read) return std::unexpected(read_error);
    }
    return storage::FileOps::read_file(file);
  }
  std::error_code write_all(int fd, std::string_view bytes) override {
    {
      std::lock_guard l(m);
      ++writes;
      if (write_error) return *write_error;
    }
    return storage::FileOps::write_all(fd, bytes);
  }
  void fail_reads(fs::path file, std::error_code ec) {
    std::lock_guard l(m);
    failing_read = std::move(file);
    read_error = ec;
  }
  void fail_writes(std::optional<std::error_code> ec) {
    std::lock_guard l(m);
    write_error = ec;
  }
  std::size_t written() {
    std::lock_guard l(m);
    return std::exchange(writes, 0);
  }

 private:
  std::mutex m;
  fs::path failing_read;
  std::error_code read_error;
  std::optional<std::error_code> write_error;
  std::size_t writes = 0;
};

class OwedSwitchOffsTest : public ShellyTest {
 public:
  OwedSwitchOffsTest() {
    char tmpl[] = "/tmp/corvane-owed-XXXXXX";
    home = mkdtemp(tmpl);
    storage::StorageHost host = storage::default_storage_host();
    host.data_home = [h = home]() -> std::expected<fs::path, std::string> { return h; };
    host.files = &faults;
    app->manage(std::make_shared<storage::StorageHost>(host));
  }
  ~OwedSwitchOffsTest() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path file() const { return home / "Corvane Controller" / kOwedSwitchOffsFileName; }
  Owed on_disk() const {
    auto bytes = read_file(file());
    if (!bytes) return {};
    return parse_owed_switch_offs(*bytes).value_or(Owed{});
  }
  // The texts of the notices the page keeps until the operator closes them; each is keyed by its
  // plug. No short-lived toast tells of a plug as well.
  std::vector<std::string> notices() {
    EXPECT_TRUE(shell.payloads("error-notify").empty());
    std::vector<std::string> texts;
    for (const auto& p : shell.payloads("persistent-notice")) {
      EXPECT_TRUE(p["key"].get<std::string>().starts_with("shelly-owed:")) << p.dump();
      texts.push_back(p["text"].get<std::string>());
    }
    return texts;
  }
  // Every entry of the data folder but the table's file.
  std::vector<std::string> beside_the_file() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
      if (e.path().filename() != kOwedSwitchOffsFileName) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path home;
  OwedFileFaults faults;
};

TEST_F(OwedSwitchOffsTest, TheEndTheScopeAndTheStartOweWhatTheyCouldNotReach) {
  auto& a = add_plug("0000000000AA");
  connect_plug(a);
  ShellyPowerOff service;
  // A run's end: the plug away is owed, the page told once by its name; the one reached is not.
  {
    auto s = app::lock_app_state(*app);
    s->devices["0000000000BB"] = app::make_device_entry("0000000000BB", "Fog machine", "Shelly Plug",
                                                         boost::asio::ip::address_v4::loopback(), 1);
  }
  run(service.power_off_devices(*app, {"0000000000aa", "0000000000BB"}, "workflow_stop"));
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), (Owed{{"0000000000BB", "workflow_stop"}}));
  EXPECT_EQ(on_disk(), (Owed{{"0000000000BB", "workflow_stop"}}));
  EXPECT_EQ(notices(), std::vector<std::string>{"Could not switch off 'Fog machine': it is not connected. It will be "
                                                "switched off when it is back."});
  EXPECT_EQ(shell.payloads("persistent-notice")[0]["key"], "shelly-owed:0000000000BB");

  // The scope's close owes its plugs too, and tells no page.
  {
    auto s = app::lock_app_state(*app);
    s->workflow_runtimes["e1"].plug_device_ids = {"0000000000CC"};
  }
  run(service.power_off(*app, "authentication_scope_change"));
  EXPECT_EQ(on_disk(), (Owed{{"0000000000BB", "workflow_stop"}, {"0000000000CC", "authentication_scope_change"}}));
  EXPECT_EQ(notices().size(), 1u);

  // A start switches its plugs off and leaves every one owed, with the reason it had or the
  // start's: the run may switch them on from now. The ones it could not reach are named.
  run(owed_switch_offs(*app).owe(*app, "0000000000AA", "workflow_stop"));
  run(service.take_over_plugs(*app, {"0000000000aa", "0000000000cc", "0000000000DD"}));
  const Owed after_start{{"0000000000AA", "workflow_stop"},
                         {"0000000000BB", "workflow_stop"},
                         {"0000000000CC", "authentication_scope_change"},
                         {"0000000000DD", "workflow_start"}};
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), after_start);
  EXPECT_EQ(on_disk(), after_start);
  EXPECT_FALSE(sent(a, "Switch.Set").empty());
  EXPECT_EQ(notices().size(), 3u);
}

// A run's start and its end each write the table once, however many plugs they switch: the start
// owes them all before the first goes out, the end forgets those it switched off.
TEST_F(OwedSwitchOffsTest, ARunsStartAndItsEndWriteTheTableOnceEach) {
  const std::vector<std::string> plugs{"0000000000AA", "0000000000CC", "0000000000DD"};
  for (const auto& mac : plugs) connect_plug(add_plug(mac));
  ShellyPowerOff service;
  (void)faults.written();
  run(service.take_over_plugs(*app, plugs, app::PlugPassRun{"exp", "run-1"}));
  EXPECT_EQ(faults.written(), 1u);
  EXPECT_EQ(on_disk().size(), plugs.size());
  run(service.power_off_devices(*app, plugs, "workflow_stop", app::PlugPassRun{"exp", "run-1"}));
  EXPECT_EQ(faults.written(), 1u);
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(OwedSwitchOffsTest, TheRunsEndSaysWhyAPlugWasNotSwitchedOff) {
  auto& refusing = add_plug("0000000000AA");
  auto& silent = add_plug("0000000000CC");
  connect_plug(refusing);
  connect_plug(silent);
  refusing.answer("Switch.Set", Reply::error(Json{{"code", -103}, {"message", "busy"}}));
  silent.answer("Switch.Set", Reply::silent());
  {
    auto s = app::lock_app_state(*app);
    s->devices["0000000000BB"] = app::make_device_entry("0000000000BB", "Fog machine", "Shelly Plug",
                                                         boost::asio::ip::address_v4::loopback(), 1);
  }
  ShellyPowerOff service;
  run_advancing(service.power_off_devices(*app, {"0000000000AA", "0000000000BB", "0000000000CC"}, "workflow_stop"));
  EXPECT_EQ(notices(),
            (std::vector<std::string>{"Could not switch off 'Prop plug': it answered with an error (Shelly RPC failed "
                                      "(-103): busy). It will be tried again when it next reports.",
                                      "Could not switch off 'Fog machine': it is not connected. It will be switched off "
                                      "when it is back.",
                                      "Could not switch off 'Prop plug': it did not answer. It will be switched off when "
                                      "it answers."}));
  EXPECT_EQ(on_disk().size(), 3u);
}

// A kill or a power cut while a run's end or a scope's close waits on a plug leaves only what the
// file holds then: the pass owes its plugs before it sends anything, and forgets each one only
// once it is off.
class APassWaitingOnAPlug : public OwedSwitchOffsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(APassWaitingOnAPlug, HasItOwedOnDiskUntilItIsOff) {
  const bool scope_closes = GetParam() == "ScopeCloses";
  const std::string reason = scope_closes ? "authentication_scope_change" : "workflow_stop";
  auto& holding = add_plug("0000000000AA");
  auto& answering = add_plug("0000000000CC");
  connect_plug(holding);
  connect_plug(answering);
  holding.answer_once("Switch.Set", Reply::held());
  // DD and EE are away; DD is owed from before.
  run(owed_switch_offs(*app).owe(*app, "0000000000DD", "workflow_start"));
  const std::vector<std::string> plugs{"0000000000AA", "0000000000CC", "0000000000DD", "0000000000EE"};
  {
    auto s = app::lock_app_state(*app);
    s->workflow_runtimes["e1"].plug_device_ids = plugs;
  }
  diagnostics::LogCapture capture("debug");
  ShellyPowerOff service;
  auto pass = boost::asio::co_spawn(runtime->executor(),
                                    scope_closes ? service.power_off(*app, reason)
                                                 : service.power_off_devices(*app, plugs, reason),
                                    boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return holding.held_count() == 1; }));
  // Owed already: keeps its reason.
  EXPECT_EQ(on_disk(), (Owed{{"0000000000AA", reason},
                             {"0000000000CC", reason},
                             {"0000000000DD", "workflow_start"},
                             {"0000000000EE", reason}}));
  // All at once: the answering plug is not kept behind the one that holds its answer.
  EXPECT_TRUE(eventually([&] { return !sent(answering, "Switch.Set").empty(); }));
  holding.release_held();
  pass.get();
  const Owed away{{"0000000000DD", reason}, {"0000000000EE", reason}};
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), away);
  EXPECT_EQ(on_disk(), away);
  // The log hears of a debt once it has failed, and once.
  auto logged = with_message(capture, "Shelly Plug will be switched off when it is back");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(fields_of(logged[0])["device_id"], "0000000000EE");
}

INSTANTIATE_TEST_SUITE_P(Passes, APassWaitingOnAPlug, ::testing::Values("RunEnds", "ScopeCloses"),
                         [](const auto& info) { return info.param; });

// A run's own switches forget nothing: a switch-on is owed its switch-off on disk before it goes
// out, and a switch-off that fails is owed under the step's reason; only a pass forgets.
TEST_F(OwedSwitchOffsTest, ARunsOwnSwitchesOweAndForgetNothing) {
  auto& plug = add_plug("0000000000AA");
  connect_plug(plug);
  {
    auto s = app::lock_app_state(*app);
    auto& running = s->workflow_runtimes["e1"];
    running.state = app::WorkflowRuntimeState::running;
    running.run_id = "r1";
    running.plug_device_ids = {"0000000000AA", "0000000000BB", "0000000000CC"};
  }
  const Owed on_owed{{"0000000000AA", std::string(kStepSwitchOffReason)}};
  // The switch-on's answer is held: by then the debt is on disk.
  plug.answer_once("Switch.Set", Reply::held());
  auto switching = boost::asio::co_spawn(runtime->executor(), switch_plug_for_run(app, "0000000000AA", true, "r1"),
                                         boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return plug.held_count() == 1; }));
  EXPECT_EQ(on_disk(), on_owed);
  plug.release_held();
  EXPECT_TRUE(switching.get());
  EXPECT_TRUE(plug.output());
  // A switch-off that goes through leaves the debt for the run's end.
  EXPECT_TRUE(run(switch_plug_for_run(app, "0000000000AA", false, "r1")));
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), on_owed);
  // Not reached: the switch-off is owed; a switch-on that does not reach the plug is owed too.
  EXPECT_FALSE(run(switch_plug_for_run(app, "0000000000BB", false, "r1")));
  EXPECT_FALSE(run(switch_plug_for_run(app, "0000000000CC", true, "r1")));
  const Owed all{{"0000000000AA", std::string(kStepSwitchOffReason)},
                 {"0000000000BB", std::string(kStepSwitchOffReason)},
                 {"0000000000CC", std::string(kStepSwitchOffReason)}};
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), all);
  EXPECT_EQ(on_disk(), all);
  // Once the run is asked to stop, a switch-on that comes late is not sent.
  app::lock_app_state(*app)->workflow_runtimes["e1"].stop_requested = true;
  const auto sent_before = sent(plug, "Switch.Set").size();
  EXPECT_FALSE(run(switch_plug_for_run(app, "0000000000AA", true, "r1")));
  EXPECT_EQ(sent(plug, "Switch.Set").size(), sent_before);
}

TEST_F(OwedSwitchOffsTest, AFileFromBeforeIsDeliveredWhenThePlugConnects) {
  ASSERT_FALSE(create_directories_durably(file().parent_path()));
  ASSERT_TRUE(write_file_atomically(file(), serialize_owed_switch_offs({{"AABBCCDDEEFF", "workflow_stop"}})));
  auto& plug = add_plug("AABBCCDDEEFF");
  plug.set_output(true);
  connect_plug(plug);
  ASSERT_TRUE(eventually([&] { return !plug.output(); }));
  EXPECT_TRUE(eventually([&] { return on_disk().empty() && fs::exists(file()); }));
}

// Owed from before the start and mute: the page names the plug once its first ask has gone
// unanswered, and says it was switched off once it answers.
TEST_F(OwedSwitchOffsTest, AMutePlugOwedFromBeforeIsNamedUntilItIsSwitchedOff) {
  constexpr const char* kReport = R"({"src":"shellyplug","method":"NotifyFullStatus","params":{"sys":{}}})";
  ASSERT_FALSE(create_directories_durably(file().parent_path()));
  ASSERT_TRUE(write_file_atomically(file(), serialize_owed_switch_offs({{"AABBCCDDEEFF", "workflow_stop"}})));
  auto& plug = add_plug("AABBCCDDEEFF");
  plug.set_output(true);
  plug.answer("Switch.Set", Reply::silent());
  connect_plug(plug);
  ASSERT_TRUE(eventually([&] { return sent(plug, "Switch.Set").size() == 1; }));
  ASSERT_TRUE(advance_until([&] { return !notices().empty(); }, std::chrono::seconds(12)));
  EXPECT_EQ(notices(), std::vector<std::string>{could_not_switch_off_text("Prop plug", ShellySwitchFailureKind::no_answer)});
  // Each later unanswered ask says no more.
  plug.send_text(kReport);
  ASSERT_TRUE(eventually([&] { return sent(plug, "Switch.Set").size() == 2; }));
  advance(std::chrono::milliseconds(10500), std::chrono::milliseconds(250));
  EXPECT_EQ(notices().size(), 1u);
  plug.clear_answer("Switch.Set");
  plug.send_text(kReport);
  ASSERT_TRUE(eventually([&] { return !plug.output() && on_disk().empty(); }));
  EXPECT_TRUE(eventually([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices().back(), switched_off_text("Prop plug"));
}

TEST_F(OwedSwitchOffsTest, AFileThatIsNotJsonIsSetAsideNotOverwritten) {
  diagnostics::LogCapture capture("debug");
  const std::string broken = "{\"owed_switch_offs\": [ broken";
  ASSERT_FALSE(create_directories_durably(file().parent_path()));
  ASSERT_TRUE(write_file_atomically(file(), broken));
  run(owed_switch_offs(*app).owe(*app, "0000000000BB", "workflow_stop"));
  EXPECT_EQ(on_disk(), (Owed{{"0000000000BB", "workflow_stop"}}));
  const auto aside = beside_the_file();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with(std::string(kOwedSwitchOffsFileName) + ".unreadable."));
  EXPECT_EQ(read_file(file().parent_path() / aside[0]).value(), broken);
  auto logged = with_message(capture, "Set aside an unreadable file of owed Shelly Plug switch-offs");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(fields_of(logged[0])["destination"], (file().parent_path() / aside[0]).string());
}

// A file that cannot be read is left as it is and read again at the next use; what was owed
// meanwhile is kept in memory and written together with the file's once it can be read.
class UnreadableOwedFile : public OwedSwitchOffsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnreadableOwedFile, IsNeitherOverwrittenNorLost) {
  diagnostics::LogCapture capture("debug");
  const std::string fault = GetParam();
  ASSERT_FALSE(create_directories_durably(file().parent_path()));
  const std::string before = serialize_owed_switch_offs({{"0000000000AA", "workflow_stop"}, {"0000000000CC", "workflow_stop"}});
  if (fault == "directory") {
    fs::create_directory(file());
  } else {
    ASSERT_TRUE(write_file_atomically(file(), before));
    faults.fail_reads(file(), std::make_error_code(fault == "EIO" ? std::errc::io_error : std::errc::permission_denied));
  }
  run(owed_switch_offs(*app).owe(*app, "0000000000BB", "workflow_stop"));
  run(owed_switch_offs(*app).forget(*app, {"0000000000CC"}));
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), (Owed{{"0000000000BB", "workflow_stop"}}));
  EXPECT_EQ(with_message(capture, "Could not read owed Shelly Plug switch-offs").size(), 1u);
  if (fault == "directory") {
    EXPECT_TRUE(fs::is_directory(file()));
    fs::remove(file());
    ASSERT_TRUE(write_file_atomically(file(), before));
  } else {
    EXPECT_EQ(read_file(file()).value(), before);
    faults.fail_reads({}, {});
  }
  EXPECT_TRUE(beside_the_file().empty());
  // The next use reads it: its debts join those of the meantime, and one forgotten since stays so.
  EXPECT_EQ(run(owed_switch_offs(*app).owed(*app, "0000000000AA")), std::optional<std::string>("workflow_stop"));
  const Owed merged{{"0000000000AA", "workflow_stop"}, {"0000000000BB", "workflow_stop"}};
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), merged);
  advance(std::chrono::seconds(2), std::chrono::milliseconds(250));
  EXPECT_TRUE(eventually([&] { return on_disk() == merged; }));
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableOwedFile, ::testing::Values("directory", "EIO", "EACCES"),
                         [](const auto& info) { return info.param; });

TEST_F(OwedSwitchOffsTest, AFailedWriteIsTriedAgainUntilItLands) {
  faults.fail_writes(std::make_error_code(std::errc::no_space_on_device));
  run(owed_switch_offs(*app).owe(*app, "0000000000BB", "workflow_stop"));
  EXPECT_FALSE(fs::exists(file()));
  // Still failing: the retries go on, further apart.
  advance(std::chrono::seconds(4), std::chrono::milliseconds(250));
  EXPECT_FALSE(fs::exists(file()));
  faults.fail_writes(std::nullopt);
  advance(std::chrono::seconds(8), std::chrono::milliseconds(250));
  EXPECT_TRUE(eventually([&] { return on_disk() == Owed{{"0000000000BB", "workflow_stop"}}; }));
  EXPECT_TRUE(eventually([&] { return owed_switch_offs(*app).settled(); }));
  EXPECT_TRUE(beside_the_file().empty());
}

// A switch-on goes out only once its debt is on disk: with the folder read-only or the disk full,
// the prop stays off, the step hears why, and the page names the plug; once the disk takes the
// debt again, the next switch-on goes out.
class AnUnwritableDebt : public OwedSwitchOffsTest, public ::testing::WithParamInterface<std::errc> {};

TEST_P(AnUnwritableDebt, KeepsTheSwitchOnFromGoingOut) {
  auto& plug = add_plug("0000000000AA");
  connect_plug(plug);
  {
    auto s = app::lock_app_state(*app);
    auto& running = s->workflow_runtimes["e1"];
    running.state = app::WorkflowRuntimeState::running;
    running.run_id = "r1";
    running.plug_device_ids = {"0000000000AA"};
  }
  faults.fail_writes(std::make_error_code(GetParam()));
  auto refused = run(switch_plug_for_run(app, "0000000000AA", true, "r1"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("was not switched on"), std::string::npos) << refused.error();
  EXPECT_TRUE(sent(plug, "Switch.Set").empty());
  EXPECT_FALSE(plug.output());
  const auto told = shell.payloads("persistent-notice");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["key"], "shelly-on:0000000000AA");
  const std::string text = told[0]["text"].get<std::string>();
  EXPECT_TRUE(text.starts_with("Did not switch on 'Prop plug': ")) << text;
  EXPECT_NE(text.find(std::make_error_code(GetParam()).message()), std::string::npos) << text;
  EXPECT_NE(text.find("Its prop stays off."), std::string::npos) << text;

  faults.fail_writes(std::nullopt);
  EXPECT_TRUE(run(switch_plug_for_run(app, "0000000000AA", true, "r1")));
  EXPECT_TRUE(plug.output());
  EXPECT_EQ(on_disk(), (Owed{{"0000000000AA", std::string(kStepSwitchOffReason)}}));
}

INSTANTIATE_TEST_SUITE_P(Faults, AnUnwritableDebt,
                         ::testing::Values(std::errc::read_only_file_system, std::errc::no_space_on_device),
                         [](const auto& info) {
                           return info.param == std::errc::read_only_file_system ? std::string("ReadOnlyFolder")
                                                                                 : std::string("FullDisk");
                         });

TEST_F(OwedSwitchOffsTest, WhatInterruptedWritesLeftIsSweptAtTheFirstUse) {
  ASSERT_FALSE(create_directories_durably(file().parent_path()));
  ASSERT_TRUE(write_file_atomically(file(), serialize_owed_switch_offs({{"0000000000AA", "workflow_stop"}})));
  const fs::path dir = file().parent_path();
  const std::string name(kOwedSwitchOffsFileName);
  // Left by an earlier run: older than the table.
  for (const std::string& left : {name + ".tmp.0123456789ab", "." + name + ".Ab12Cd"}) {
    ASSERT_TRUE(write_file_atomically(dir / left, "{"));
    fs::last_write_time(dir / left, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // Not a temporary of this file: stays.
  ASSERT_TRUE(write_file_atomically(dir / (name + ".tmp.notours"), "{"));
  EXPECT_EQ(run(owed_switch_offs(*app).owed(*app, "0000000000AA")), std::optional<std::string>("workflow_stop"));
  EXPECT_EQ(beside_the_file(), std::vector<std::string>{name + ".tmp.notours"});
}

TEST_F(OwedSwitchOffsTest, WithoutAStorageHostTheTableLivesInMemory) {
  auto bare = std::make_shared<app::Application>(runtime, clock, app::AppSettings{}, &shell);
  bare->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-test")));
  install_owed_switch_offs(*bare);
  EXPECT_FALSE(owed_switch_offs(*bare).file());
  run(owed_switch_offs(*bare).owe(*bare, "0000000000BB", "workflow_stop"));
  EXPECT_EQ(owed_switch_offs(*bare).snapshot().size(), 1u);
  EXPECT_EQ(owed_switch_offs(*app).file(), file());
}

}  // namespace
}  // namespace corvane::devices::test
