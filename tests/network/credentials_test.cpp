// Saved networks and their passwords over real stores in a scratch data home, with the
// credential store in memory and the private-file fallback on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "network/network_commands.hpp"
#include "network_support.hpp"
#include "peers/keyring_session.hpp"
#include "platform/wlan_fake.hpp"
#include "storage/other_process_lock.hpp"
#include "support/backend_fixture.hpp"
#include "support/eventually.hpp"

namespace corvane::network {
namespace {

using namespace testing;
using storage::testing::read_text;
using storage::testing::write_text;
using storage::SettingsStoreKind;
using K = SettingsStoreKind;

class Credentials : public NetworkFixture {};

TEST(NetworkInput, LimitsCountBytesAndTheFirstFailureWins) {
  struct Case {
    std::string ssid, password;
    std::string expected;  // empty: accepted
  };
  const std::string three_byte = "\xE2\x82\xAC";  // one character, three bytes
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += three_byte;
  const std::vector<Case> cases = {
      {std::string(32, 's'), std::string(64, 'p'), ""},
      {std::string(33, 's'), "", "network_ssid_too_long"},
      {eleven, "", "network_ssid_too_long"},
      {"net", std::string(65, 'p'), "network_password_too_long"},
      {"", std::string(70, 'p'), "network_ssid_required"},
      {" ", "", ""},
      {"open", "", ""},
  };
  for (const auto& c : cases) {
    auto result = validate_network_input(c.ssid, c.password);
    if (c.expected.empty()) { EXPECT_TRUE(result.has_value()) << c.ssid; }
    else { EXPECT_EQ(result.error(), c.expected) << c.ssid; }
  }
}

TEST(CredentialBundleForm, WrittenCompactInByteOrder) {
  EXPECT_EQ(serialize_bundle({}), R"({"version":1,"passwords":{}})");
  EXPECT_EQ(serialize_bundle({}).size(), 28u);
  CredentialBundle bundle;
  bundle.passwords = {{"b", "2"}, {"a", "1"}, {"B", "\"q\\"}, {"Caf\xC3\xA9", ""}};
  EXPECT_EQ(serialize_bundle(bundle),
            "{\"version\":1,\"passwords\":{\"B\":\"\\\"q\\\\\",\"Caf\xC3\xA9\":\"\",\"a\":\"1\",\"b\":\"2\"}}");
}

TEST(CredentialBundleForm, ReaderAcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string error_part;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"version":1,"passwords":{"a":"x"}})", ""},
      {R"( {"version":1,"passwords":{},"extra":true} )"
       "\n",
       ""},
      {R"([1,{"a":"x"}])", ""},
      {R"({"version":1,"passwords":{}} x)", " "},
      {R"({"version":1})", "missing field `passwords`"},
      {R"({"version":1,"version":1,"passwords":{}})", "duplicate field `version`"},
      {R"({"version":2,"passwords":{}})", "network_credentials_version_unsupported"},
      {R"({"version":256,"passwords":{}})", "256"},
      {R"({"version":1,"passwords":{"a":1}})", "invalid type"},
      {R"({"version":1,"passwords":[]})", "invalid type"},
      {"", " "},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bundle(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.text << ": " << (parsed ? "" : parsed.error());
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      if (c.error_part != " ") {
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
      }
    }
  }
}

TEST(CredentialBundleForm, EntryNameIsUnpaddedBase64Url) {
  EXPECT_EQ(bundle_entry_name("ab"), "network:YWI");
  EXPECT_EQ(bundle_entry_name("\xFB\xFF"), "network:-_8");
}

TEST_F(Credentials, WithoutMetadataALoadIsEmptyWhateverTheStoreHolds) {
  store->entries[entry()] = R"({"version":1,"passwords":{"old":"secret"}})";
  auto loaded = credentials().load_credential_bundle(scope, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->bundle.passwords.empty());
  EXPECT_FALSE(loaded->metadata.has_value());
}

TEST_F(Credentials, FirstSaveRecordsNativeAndLaterLoadsReadIt) {
  auto loaded = credentials().load_credential_bundle(scope, true).value();
  loaded.bundle.passwords["Venue"] = "pw";
  ASSERT_TRUE(credentials().save_credential_bundle(loaded).has_value());
  EXPECT_EQ(store->entries.at(entry()), R"({"version":1,"passwords":{"Venue":"pw"}})");
  EXPECT_EQ(metadata_section(), Json::parse(R"({"version":1,"backend":"native"})"));
  EXPECT_EQ(stored_passwords(), (std::map<std::string, std::string>{{"Venue", "pw"}}));
  EXPECT_FALSE(fs::exists(fallback_file()));
}

TEST_F(Credentials, RefusedFirstSaveFallsBackToAnOwnerOnlyFileForGood) {
  store->refuse_writes = "keyring locked";
  auto loaded = credentials().load_credential_bundle(scope, true).value();
  loaded.bundle.passwords["Venue"] = "pw";
  ASSERT_TRUE(credentials().save_credential_bundle(loaded).has_value());
  EXPECT_EQ(log.with_event("network_credentials.save_credential_bundle").size(), 1u);
  EXPECT_EQ(metadata_section()["backend"], "file");
  EXPECT_EQ(read_text(fallback_file()), R"({"version":1,"passwords":{"Venue":"pw"}})");
  struct stat file {}, dir{};
  ASSERT_EQ(::stat(fallback_file().c_str(), &file), 0);
  ASSERT_EQ(::stat(fallback_file().parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // The store works again; the recorded file stays the only place.
  store->refuse_writes.reset();
  loaded.bundle.passwords["Other"] = "x";
  ASSERT_TRUE(credentials().save_credential_bundle(loaded).has_value());
  EXPECT_TRUE(store->entries.empty());
  EXPECT_EQ(stored_passwords().size(), 2u);
}

TEST_F(Credentials, RecordedBackendsDecideLoadsAndSaves) {
  // native recorded, the store refuses: the error, and no file.
  write_text(path(K::network_credentials), R"({"metadata":{"version":1,"backend":"native"}})");
  store->refuse_writes = "keyring locked";
  auto loaded = credentials().load_credential_bundle(scope, true).value();
  EXPECT_EQ(credentials().save_credential_bundle(loaded).error(), "keyring locked");
  EXPECT_FALSE(fs::exists(fallback_file()));
  // native recorded, the entry gone: missing unless allowed.
  EXPECT_EQ(credentials().load_credential_bundle(scope, false).error(), "network_credential_unavailable");
  EXPECT_TRUE(credentials().load_credential_bundle(scope, true).has_value());

  write_text(path(K::network_credentials), R"({"metadata":{"version":1,"backend":"secret_service"}})");
  EXPECT_EQ(credentials().load_credential_bundle(scope, true).error(), "Secret Service is unavailable");

  store->entries[entry()] = R"({"version":1,"passwords":{}})";
  write_text(path(K::network_credentials), R"({"metadata":{"version":2,"backend":"native"}})");
  store->refuse_reads = "must not be read";
  EXPECT_EQ(credentials().load_credential_bundle(scope, true).error(), "network_credentials_version_unsupported");

  store->refuse_reads.reset();
  write_text(path(K::network_credentials), R"({"metadata":{"version":1,"backend":"native"}})");
  store->entries[entry()] = R"({"version":2,"passwords":{}})";
  EXPECT_EQ(credentials().load_credential_bundle(scope, true).error(), "network_credentials_version_unsupported");
  store->entries[entry()] = "{damaged";
  EXPECT_FALSE(credentials().load_credential_bundle(scope, true).has_value());
}

TEST_F(Credentials, PruningWritesOnlyWhenSomethingGoes) {
  auto loaded = credentials().load_credential_bundle(scope, true).value();
  loaded.bundle.passwords = {{"kept", "1"}, {"gone", "2"}};
  ASSERT_TRUE(credentials().save_credential_bundle(loaded).has_value());
  const int writes = store->writes;
  storage::Preferences preferences;
  preferences.manual_networks = {"kept", "gone"};
  ASSERT_TRUE(credentials().prune_credential_bundle(loaded, preferences).has_value());
  EXPECT_EQ(store->writes, writes);
  ASSERT_TRUE(credentials().prune_credential_bundle(loaded, storage::Preferences{}).has_value());
  EXPECT_EQ(store->entries.at(entry()), R"({"version":1,"passwords":{}})");
}

TEST_F(Credentials, SignOutBetweenLoadAndSaveWritesNothing) {
  auto loaded = credentials().load_credential_bundle(scope, true).value();
  manager.clear_scope();
  loaded.bundle.passwords["x"] = "y";
  EXPECT_EQ(credentials().save_credential_bundle(loaded).error(), "stale_scope");
  EXPECT_TRUE(store->entries.empty());
}

TEST_F(Credentials, LegacyFormsAreConverted) {
  struct Case {
    std::string section;
    std::optional<std::string> selected;  // expected selection
    std::map<std::string, std::string> passwords;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"require_device":false,"network":{"ssid":"Old","password":null}})", "Old", {{"Old", ""}}, ""},
      {R"({"network":["Old","pw"]})", "Old", {{"Old", "pw"}}, ""},
      {R"({"show_unavailable_devices_room_menu":false})", std::nullopt, {}, ""},
      {R"({"network":{"ssid":")" + std::string(40, 'x') + R"("}})", std::nullopt, {}, "network_ssid_too_long"},
      {R"({"selected_network":null,"network":{"ssid":"Ignored","password":"pw"}})", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    store->entries.clear();
    write_text(path(K::network_credentials), "{}");
    const std::string before = R"({"preferences":)" + c.section + "}";
    write_text(path(K::preferences), before);
    auto operation = credentials().begin_network_operation();
    ASSERT_TRUE(operation.has_value());
    auto preferences = credentials().load_network_preferences(**operation);
    operation->reset();
    if (!c.error.empty()) {
      EXPECT_EQ(preferences.error(), c.error);
      EXPECT_EQ(read_text(path(K::preferences)), before);
      continue;
    }
    ASSERT_TRUE(preferences.has_value()) << c.section << ": " << preferences.error();
    EXPECT_EQ(preferences->selected_network, c.selected) << c.section;
    if (c.selected && c.section.find("selected_network") == std::string::npos) {
      EXPECT_EQ(preferences->manual_networks, std::vector<std::string>{*c.selected});
    }
    EXPECT_EQ(stored_passwords(), c.passwords) << c.section;
    const Json section = preferences_section();
    if (c.section.find("selected_network") == std::string::npos) {
      EXPECT_FALSE(section.contains("network")) << section.dump();
      EXPECT_TRUE(section.contains("selected_network"));
    }
    if (c.section.find("require_device\":false") != std::string::npos) { EXPECT_FALSE(preferences->require_device); }
  }
}

TEST_F(Credentials, ReadinessFollowsTheSelectedPassword) {
  auto fake = std::make_shared<platform::FakeWlan>();
  auto ready = [&] { return credentials().load_network_settings().value().network_ready; };
  EXPECT_FALSE(ready());
  ASSERT_TRUE(select_network_with_password(credentials(), "Open", "").has_value());
  EXPECT_TRUE(ready());
  store->refuse_reads = "locked";
  EXPECT_FALSE(ready());
  store->refuse_reads.reset();
  auto selection = credentials().load_selected_network_credential();
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->ssid, "Open");
  EXPECT_EQ(selection->password, "");
}

TEST_F(Credentials, SelectedCredentialNeedsASelectionAndItsPassword) {
  EXPECT_EQ(credentials().load_selected_network_credential().error(), "network_not_selected");
  write_text(path(K::preferences),
             R"({"preferences":{"selected_network":"Lost","manual_networks":[]}})");
  EXPECT_EQ(credentials().load_selected_network_credential().error(), "network_credential_unavailable");
}

// --- the commands -----------------------------------------------------------------------------

class NetworkCommands : public Credentials {
 protected:
  std::shared_ptr<platform::FakeWlan> wlan = std::make_shared<platform::FakeWlan>();
  void SetUp() override {
    Credentials::SetUp();
    wlan->set_interfaces({{1, {}}, {2, {}}});
  }
  std::vector<std::string> listed() { return credentials().load_network_settings().value().preferences.manual_networks; }
};

TEST_F(NetworkCommands, AddingKeepsByteOrderAndRefusesDuplicates) {
  for (const char* ssid : {"b", "a", "B"}) ASSERT_TRUE(add_manual_network(credentials(), ssid, "pw").has_value());
  EXPECT_EQ(listed(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(add_manual_network(credentials(), "a", "other").error(), "network_already_exists");
  EXPECT_EQ(stored_passwords().at("a"), "pw");
  EXPECT_EQ(add_manual_network(credentials(), "", "pw").error(), "network_ssid_required");
  EXPECT_EQ(add_manual_network(credentials(), "c", std::string(65, 'p')).error(), "network_password_too_long");
}

TEST_F(NetworkCommands, AddingTheSelectedUnlistedNetworkListsItWithTheNewPassword) {
  ASSERT_TRUE(select_network_with_password(credentials(), "Sel", "old").has_value());
  auto added = add_manual_network(credentials(), "Sel", "new");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->selected_network, "Sel");
  EXPECT_EQ(stored_passwords().at("Sel"), "new");
}

// Both answers of select_network as the command writes them, kept for the page's readers
// (frontend/src/lib/service/contract/answers.test.ts).
TEST_F(NetworkCommands, SelectAnswersAreWhatTheFixtureHolds) {
  ASSERT_TRUE(add_manual_network(credentials(), "Venue", "pw").has_value());
  auto selected = select_network(credentials(), *wlan, "Venue");
  auto unknown = select_network(credentials(), *wlan, "Lobby");
  ASSERT_TRUE(selected.has_value() && unknown.has_value());
  const Json now{{"select_network", to_json(*selected)}, {"select_network_password_required", to_json(*unknown)}};
  corvane::test_support::expect_backend_fixture(std::string(CORVANE_NETWORK_FIXTURES) + "/command_answers.json", now);
}

TEST_F(NetworkCommands, RemovingDropsListSelectionAndPassword) {
  ASSERT_TRUE(add_manual_network(credentials(), "Venue", "pw").has_value());
  ASSERT_TRUE(select_network(credentials(), *wlan, "Venue").value().selected);
  auto removed = remove_manual_network(credentials(), "Venue");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->selected_network.has_value());
  EXPECT_TRUE(stored_passwords().empty());
  ASSERT_TRUE(select_network_with_password(credentials(), "Only", "pw").has_value());
  EXPECT_EQ(remove_manual_network(credentials(), "Only").error(), "network_not_found");
  EXPECT_EQ(remove_manual_network(credentials(), "").error(), "network_not_found");
}

// The store falls silent once the change is written, on the write that only drops passwords
// no network names any more: the change stands and is answered as done, and the left-over
// password goes with the next save. Silent on the change's own write, it is refused and
// nothing moves.
TEST_F(NetworkCommands, AStoreSilentOnlyForTheCleanUpLeavesTheChangeDone) {
  using Change = std::function<std::expected<storage::Preferences, std::string>()>;
  auto passwords = [&] {
    std::set<std::string> ssids;
    for (const auto& [ssid, password] : stored_passwords()) ssids.insert(ssid);
    return ssids;
  };
  struct Case {
    const char* name;
    std::function<void()> set_up;
    Change change;
    int answered_writes;
    std::optional<std::string> selected;
    std::vector<std::string> manual;
    std::set<std::string> left, after_next_save;
  };
  const Case cases[] = {
      {"selecting another network",
       [&] {
         ASSERT_TRUE(add_manual_network(credentials(), "Venue", "pv").has_value());
         ASSERT_TRUE(select_network_with_password(credentials(), "A", "pa").has_value());
       },
       [&] { return select_network_with_password(credentials(), "B", "pb"); }, 1, "B", {"Venue"},
       {"A", "B", "Venue"}, {"B", "Next", "Venue"}},
      {"forgetting the selected network",
       [&] { ASSERT_TRUE(select_network(credentials(), *wlan, "Venue").value().selected); },
       [&] { return remove_manual_network(credentials(), "Venue"); }, 0, std::nullopt, {"Next"}, {"Next", "Venue"},
       {"Later", "Next"}},
  };
  const char* next_saves[] = {"Next", "Later"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    c.set_up();
    store->silent_after_writes = store->writes + c.answered_writes;
    const auto deferred = log.with_event("network_credentials.prune_deferred").size();
    auto done = c.change();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->selected_network, c.selected);
    EXPECT_EQ(done->manual_networks, c.manual);
    auto stored = credentials().load_network_settings();
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->preferences.selected_network, c.selected);
    EXPECT_EQ(stored->preferences.manual_networks, c.manual);
    EXPECT_EQ(stored->network_ready, c.selected.has_value());
    EXPECT_EQ(passwords(), c.left);
    EXPECT_EQ(log.with_event("network_credentials.prune_deferred").size(), deferred + 1);

    store->silent_after_writes.reset();
    ASSERT_TRUE(add_manual_network(credentials(), next_saves[i], "pn").has_value());
    EXPECT_EQ(passwords(), c.after_next_save);
  }

  const auto preferences = read_text(path(K::preferences));
  const auto before = stored_passwords();
  store->silent_after_writes = store->writes;
  EXPECT_NE(select_network_with_password(credentials(), "D", "pd").error().find("did not answer"), std::string::npos);
  EXPECT_NE(add_manual_network(credentials(), "E", "pe").error().find("did not answer"), std::string::npos);
  store->silent_after_writes.reset();
  EXPECT_EQ(read_text(path(K::preferences)), preferences);
  EXPECT_EQ(stored_passwords(), before);
}

TEST_F(NetworkCommands, SelectingFindsThePasswordInOrder) {
  // The bundle first: no lookup at all.
  ASSERT_TRUE(add_manual_network(credentials(), "Known", "").has_value());
  wlan->clear_calls();
  ASSERT_TRUE(select_network(credentials(), *wlan, "Known").value().selected);
  EXPECT_TRUE(wlan->calls().empty());

  // The PC's profile: the first interface with a key.
  wlan->update(2, [](auto& i) { i.keys["Profiled"] = "from-pc"; });
  ASSERT_TRUE(select_network(credentials(), *wlan, "Profiled").value().selected);
  EXPECT_EQ(stored_passwords().at("Profiled"), "from-pc");

  // An open network the PC sees.
  wlan->update(1, [](auto& i) { i.networks = std::vector<platform::WlanNetwork>{{"Cafe", true}}; });
  auto open = select_network(credentials(), *wlan, "Cafe");
  ASSERT_TRUE(open.value().selected);
  EXPECT_EQ(stored_passwords().at("Cafe"), "");
  // The previous unlisted selection lost its password.
  EXPECT_FALSE(stored_passwords().contains("Profiled"));

  // Seen open and secured: a password is required and nothing changes.
  wlan->update(2, [](auto& i) { i.networks = std::vector<platform::WlanNetwork>{{"Mixed", false}}; });
  wlan->update(1, [](auto& i) { i.networks = std::vector<platform::WlanNetwork>{{"Cafe", true}, {"Mixed", true}}; });
  const std::string before = read_text(path(K::preferences));
  auto required = select_network(credentials(), *wlan, "Mixed");
  ASSERT_TRUE(required.has_value());
  EXPECT_FALSE(required->selected);
  EXPECT_EQ(to_json(*required), Json::parse(R"({"status":"password_required"})"));
  EXPECT_EQ(read_text(path(K::preferences)), before);
  EXPECT_EQ(stored_passwords().at("Cafe"), "");
}

TEST_F(NetworkCommands, NoWlanMeansNothingKnown) {
  wlan->open_error = platform::kWlanNotSupported;
  EXPECT_FALSE(select_network(credentials(), *wlan, "Any").value().selected);
  EXPECT_EQ(select_network(credentials(), *wlan, std::string(33, 'x')).error(), "network_ssid_too_long");
}

TEST_F(NetworkCommands, ConcurrentChangesRunOneAfterTheOther) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { (void)add_manual_network(credentials(), "n" + std::to_string(i), "pw"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(listed().size(), 8u);
  EXPECT_EQ(stored_passwords().size(), 8u);
}

TEST_F(NetworkCommands, TheLockHoldsAcrossProcesses) {
  storage::testing::OtherProcessLock other(scope.user_dir / "network_operations.json");
  ASSERT_TRUE(other.held());
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    (void)add_manual_network(credentials(), "Late", "pw");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());  // still waiting for the other process
  other.release();
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(listed(), std::vector<std::string>{"Late"});
  EXPECT_FALSE(fs::exists(scope.user_dir / "network_operations.json"));
  EXPECT_TRUE(fs::exists(scope.user_dir / "network_operations.lock"));
}

// The same lock taken from the runtime: while another process holds the file, the wait sits on
// the blocking pool, a second operation waits on the mutex without a thread, and the runtime
// and the rest of the pool stay free.
TEST_F(NetworkCommands, AFileLockOfAnotherProcessBlocksNoRuntimeThread) {
  storage::testing::OtherProcessLock other(scope.user_dir / "network_operations.json");
  ASSERT_TRUE(other.held());

  Runtime runtime(Runtime::Options{.threads = 1, .blocking_threads = 2});
  auto& pool = runtime.blocking_pool();
  auto first = boost::asio::co_spawn(runtime.executor(), credentials().load_network_settings_async(pool),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime.executor(), credentials().load_selected_network_credential_async(pool),
                                      boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The runtime thread answers, and so does the pool's other thread.
  auto ping = []() -> Task<int> { co_return 7; };
  auto answered = boost::asio::co_spawn(runtime.executor(), ping(), boost::asio::use_future);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answered.get(), 7);
  auto job = [] { return 8; };
  auto pooled = boost::asio::co_spawn(runtime.executor(), spawn_blocking_on(pool, job), boost::asio::use_future);
  ASSERT_EQ(pooled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(pooled.get(), 8);

  other.release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto settings = first.get();
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_FALSE(settings->network_ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get().error(), "network_not_selected");
  runtime.stop();
  runtime.join();
}

using test_support::eventually;

// A credential store whose look-ups wait until released, then answer or fail as told,
// counting them.
class HeldStore final : public storage::secure_storage::CredentialStore {
 public:
  explicit HeldStore(std::shared_ptr<MemoryStore> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<storage::SecretBytes>, std::string> lookup(std::string_view entry) override {
    std::unique_lock l(m_);
    ++lookups_;
    cv_.wait(l, [&] { return !held_; });
    if (fail_) return std::unexpected(*fail_);
    l.unlock();
    return inner_->lookup(entry);
  }
  std::expected<void, std::string> store(std::string_view entry, std::string_view secret) override {
    return inner_->store(entry, secret);
  }
  std::expected<void, std::string> remove(std::string_view entry) override { return inner_->remove(entry); }
  void release(std::optional<std::string> fail = std::nullopt) {
    std::lock_guard l(m_);
    held_ = false;
    fail_ = std::move(fail);
    cv_.notify_all();
  }
  int lookups() const {
    std::lock_guard l(m_);
    return lookups_;
  }

 private:
  std::shared_ptr<MemoryStore> inner_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = true;
  std::optional<std::string> fail_;
  int lookups_ = 0;
};

// A process started anew over the stored selection, its credential store hung: the reads
// answer at once from what the files hold, saying that the password is being looked up, not
// that it is missing; one look-up goes out beside them, and its end is told (once) and known
// to the reads after it. A store that did not answer is asked again on its own until it
// answers; one that refused is not asked again before its memory has passed.
TEST_F(NetworkCommands, ReadsNeverWaitOnTheCredentialStore) {
  using Status = storage::NetworkCredentialStatus;
  ASSERT_TRUE(select_network_with_password(credentials(), "Venue", "venue-pass").has_value());
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    std::chrono::milliseconds memory;
    bool ready_after;
    Status status_after;
  };
  const Case cases[] = {
      {"answered", std::nullopt, std::chrono::hours(1), true, Status::known},
      {"did not answer", std::string("Secret Service did not answer within 25000 ms"), std::chrono::milliseconds(200),
       false, Status::store_not_answering},
      {"refused", std::string("keyring locked"), std::chrono::hours(1), false, Status::known}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<HeldStore>(store);
    CredentialBackends backends;
    backends.store = [held] { return held; };
    backends.failed_lookup_memory = c.memory;
    NetworkCredentialManager fresh(access(), host, backends);
    std::mutex told_mutex;
    std::vector<std::uint64_t> told;
    fresh.on_known_passwords_changed([&](const storage::StorageScope& at, std::uint64_t revision) {
      EXPECT_EQ(at.user_id, scope.user_id);
      std::lock_guard l(told_mutex);
      told.push_back(revision);
    });
    auto told_count = [&] {
      std::lock_guard l(told_mutex);
      return told.size();
    };
    Runtime runtime(Runtime::Options{.threads = 1, .blocking_threads = 2, .bus_threads = 2});
    fresh.use_bus_pool(runtime.bus_pool());
    auto read = [&]() -> std::optional<storage::PreferencesReadiness> {
      auto f = boost::asio::co_spawn(runtime.executor(),
                                     fresh.read_preferences_and_network_ready(scope, runtime.blocking_pool()),
                                     boost::asio::use_future);
      if (f.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return std::nullopt;
      auto r = f.get();
      EXPECT_TRUE(r.has_value()) << r.error();
      if (!r) return std::nullopt;
      EXPECT_EQ(r->preferences.selected_network, "Venue");
      return *r;
    };
    for (int i = 0; i < 10; ++i) {
      auto r = read();
      ASSERT_TRUE(r) << i;
      EXPECT_FALSE(r->network_ready);
      EXPECT_EQ(r->credential_status, Status::looking_up);
    }
    // The look-up runs on a bus thread, which a busy machine may start after the reads.
    EXPECT_TRUE(eventually([&] { return held->lookups() == 1; })) << held->lookups();
    EXPECT_EQ(told_count(), 0u);

    held->release(c.failure);
    ASSERT_TRUE(eventually([&] { return told_count() == 1; }));
    const std::uint64_t revision = told.front();
    for (int i = 0; i < 10; ++i) {
      auto r = read();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->network_ready, c.ready_after);
      EXPECT_EQ(r->credential_status, c.status_after);
      EXPECT_EQ(r->credential_revision, revision);
    }
    if (c.status_after == Status::store_not_answering) {
      // Asked again with no read, saying nothing new while silent; told once it answers.
      ASSERT_TRUE(eventually([&] { return held->lookups() >= 3; }));
      EXPECT_EQ(told_count(), 1u);
      held->release();
      ASSERT_TRUE(eventually([&] { return told_count() == 2; }));
      auto r = read();
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->network_ready);
      EXPECT_EQ(r->credential_status, Status::known);
      EXPECT_GT(r->credential_revision, revision);
    } else {
      EXPECT_EQ(held->lookups(), 1);
    }
    runtime.stop();
    runtime.join();
  }
}

TEST_F(NetworkCommands, NoPasswordReachesLogsRecordsOrStores) {
  const std::string secret = "S3cr3t-Known-Password";
  store->refuse_writes = "keyring locked";  // the file fallback and its warning too
  (void)add_manual_network(credentials(), "A", secret);
  (void)select_network_with_password(credentials(), "B", secret);
  (void)select_network(credentials(), *wlan, "A");
  (void)add_manual_network(credentials(), "A", secret);
  (void)select_network_with_password(credentials(), std::string(40, 'x'), secret);
  (void)remove_manual_network(credentials(), "A");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_EQ(read_text(path(K::preferences)).find(secret), std::string::npos);
  EXPECT_EQ(read_text(path(K::network_credentials)).find(secret), std::string::npos);
}

}  // namespace
}  // namespace corvane::network

namespace corvane::network {
namespace {

// The bundle as the Secret Service keeps it (gnome-keyring on a private bus).
TEST(SecretServiceBundle, StoredAsOneItemAndReadBack) {
  test_peers::KeyringSession keyring;
  if (!keyring.start()) GTEST_SKIP() << "no Secret Service could be started here";
  storage::testing::ScratchDir home;
  storage::StorageHost host = storage::testing::host_at(home.path());
  storage::StorageManager manager;
  storage::SettingsStorage settings;
  ASSERT_TRUE(manager.activate_scope(host, "ss-user", "Ada", "loc").has_value());
  auto service = std::make_shared<storage::secure_storage::SecretServiceStore>(
      storage::secure_storage::SecretServiceOptions{keyring.address(), std::chrono::milliseconds(5000)});
  CredentialBackends backends;
  backends.store = [service] { return service; };
  NetworkCredentialManager credentials(storage::SettingsAccess{settings, manager, nullptr}, host, backends);
  ASSERT_TRUE(select_network_with_password(credentials, "Venue", "venue-secret").has_value());
  auto stored = service->lookup(bundle_entry_name("ss-user"));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->view(), R"({"version":1,"passwords":{"Venue":"venue-secret"}})");
  auto selection = credentials.load_selected_network_credential();
  ASSERT_TRUE(selection.has_value()) << selection.error();
  EXPECT_EQ(selection->password, "venue-secret");
  EXPECT_TRUE(credentials.load_network_settings().value().network_ready);
  EXPECT_FALSE(std::filesystem::exists(storage::secure_storage::private_file_path(host, "ss-user").value()));
}

}  // namespace
}  // namespace corvane::network
