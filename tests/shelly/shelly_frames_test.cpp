// Pure rules of the Shelly code: request frames, reading what a plug sends, error texts,
// Wi-Fi reports, identity and namespace checks, device names and the identify LED variants.
#include <gtest/gtest.h>

#include "shelly/shelly_identify.hpp"
#include "shelly/shelly_rpc.hpp"
#include "shelly/shelly_session.hpp"
#include "shelly/shelly_status.hpp"

namespace corvane::shelly {
namespace {

using storage::ShellyUiNamespace;

// The frames are compared as text, so the order id, src, method, params is part of the contract,
// not just the values. An empty optional leaves params out, whereas a JSON null that is passed in
// is written as "params":null.
TEST(ShellyRequestFrames, MembersInOrderAndParamsOnlyWhenGiven) {
  EXPECT_EQ(*encode_shelly_rpc_request(1, "Shelly.GetStatus", std::nullopt),
            R"({"id":1,"src":"tamberlo","method":"Shelly.GetStatus"})");
  EXPECT_EQ(*encode_shelly_rpc_request(7, "Switch.Set", Json::parse(R"({"id":0,"on":true})")),
            R"({"id":7,"src":"tamberlo","method":"Switch.Set","params":{"id":0,"on":true}})");
  EXPECT_EQ(*encode_shelly_rpc_request(2, "X", Json(nullptr)), R"({"id":2,"src":"tamberlo","method":"X","params":null})");
  // The byte 0xFF cannot occur in UTF-8, so the string cannot be serialized. The encoder must hand
  // this back as an error value of kind Json. Just the fixed prefix of the text is checked, which
  // leaves the wording of the cause free.
  auto bad = encode_shelly_rpc_request(3, "X", Json(std::string("\xff")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ShellyRpcError::Kind::Json);
  EXPECT_EQ(bad.error().text.rfind("Failed to serialize Shelly RPC request payload: ", 0), 0u);
}

// Checks run relative to the first id because other tests in the same process may already have
// drawn numbers. If first is 41, the BLE frame must carry 42 and the next direct call must return
// 43.
TEST(ShellyRequestFrames, OneCounterForBothChannels) {
  const std::uint64_t first = next_shelly_request_id();
  auto ble = encode_shelly_ble_request("Shelly.GetDeviceInfo", std::nullopt);
  ASSERT_TRUE(ble);
  EXPECT_EQ(Json::parse(*ble)["id"], first + 1);
  EXPECT_EQ(next_shelly_request_id(), first + 2);
}

TEST(ShellyFrameReading, Outcomes) {
  // One row pairs a raw frame with the id it must yield and with either a result or an error text.
  // Exactly one of result and display is set, and the loop picks its branch by result.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
    const char* result;   // the outcome's JSON, or null for an error
    const char* display;  // the error's display text
  };
  // The rows fix the precedence: an error object beats a result, a result beats params, and params
  // stand in when result is missing. A null id or null error counts as absent, but a null result
  // without params is an error. Codes 401 and 403, or a telling message such as "Access DENIED"
  // under code 400, turn the failure into an authentication demand. A missing code drops the
  // parenthesised number, and a missing message gets a default text.
  const Case cases[] = {
      {R"({"id":5,"result":{}})", 5, "{}", nullptr},
      {R"({"id":5,"result":null})", 5, nullptr, "Shelly RPC response did not contain result data"},
      {R"({"id":5})", 5, nullptr, "Shelly RPC response did not contain result data"},
      {R"({"id":5,"params":{}})", 5, "{}", nullptr},
      {R"({"id":5,"params":{"a":1},"result":2})", 5, "2", nullptr},
      {R"({"id":5,"error":{"code":401,"message":"x"}})", 5, nullptr, "Shelly JSON-RPC requires authentication: x"},
      {R"({"id":5,"error":{"code":403}})", 5, nullptr,
       "Shelly JSON-RPC requires authentication: Unknown Shelly RPC error"},
      {R"({"id":5,"error":{"code":400,"message":"Access DENIED"}})", 5, nullptr,
       "Shelly JSON-RPC requires authentication: Access DENIED"},
      {R"({"id":5,"error":{"code":-103,"message":"Invalid argument"}})", 5, nullptr,
       "Shelly RPC failed (-103): Invalid argument"},
      {R"({"id":5,"error":{}})", 5, nullptr, "Shelly RPC failed: Unknown Shelly RPC error"},
      {R"({"id":5,"error":{"code":404,"message":"No handler"},"result":{}})", 5, nullptr,
       "Shelly RPC failed (404): No handler"},
      {R"({"result":1,"src":"x","extra":[1,2]})", std::nullopt, "1", nullptr},
      {R"({"id":null,"error":null,"result":3})", std::nullopt, "3", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto frame = parse_shelly_ws_frame(c.text);
    ASSERT_TRUE(frame);
    // get_if returns null for the other alternative, so a frame wrongly read as a notification
    // stops the row here instead of throwing.
    auto* response = std::get_if<ShellyWsResponse>(&*frame);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, c.id);
    if (c.result) {
      ASSERT_TRUE(response->outcome);
      EXPECT_EQ(*response->outcome, Json::parse(c.result));
    } else {
      ASSERT_FALSE(response->outcome);
      EXPECT_EQ(response->outcome.error().display(), c.display);
    }
  }
}

// The method member decides the kind of frame. Here id 9 and result 1 are present too, yet the
// frame must come out as a notification with its params intact.
TEST(ShellyFrameReading, NotificationsWinOverIds) {
  auto frame = parse_shelly_ws_frame(R"({"id":9,"method":"NotifyStatus","params":{"wifi":{}},"result":1})");
  ASSERT_TRUE(frame);
  auto* note = std::get_if<ShellyWsNotification>(&*frame);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->method, "NotifyStatus");
  EXPECT_EQ(*note->params, Json::parse(R"({"wifi":{}})"));
  // A notification without params is valid; the field stays empty rather than becoming an empty
  // object.
  auto bare = parse_shelly_ws_frame(R"({"method":"NotifyEvent"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(std::get<ShellyWsNotification>(*bare).params);
}

// A fault in one of the members the reader uses must fail the whole frame, even if the rest is
// usable. Both readers get the same texts, and they differ in the prefix of their error.
TEST(ShellyFrameReading, FaultsRejectTheWholeFrame) {
  std::string deep = R"({"result":)" + std::string(128, '[') + std::string(128, ']') + "}";  // 129 levels
  // The enclosing object counts as a level: 127 arrays plus the object make 128, which is still
  // accepted, while one more array makes 129 and is refused. The accepted case shows that the
  // refusal comes from the depth and not from the shape.
  std::string deepest_allowed = R"({"result":)" + std::string(127, '[') + std::string(127, ']') + "}";
  ASSERT_TRUE(parse_shelly_ws_frame(deepest_allowed));
  // Number limits are probed just past the edge: 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit id can hold, and 9223372036854775808 is 2^63, one more than a signed 64-bit
  // code can hold. Repeated id, result or code members are refused, since picking one of two
  // values would be a guess. Text after the closing brace is a fault as well.
  const std::string faults[] = {
      "not json",
      "[1]",
      R"({"id":-1,"result":1})",
      R"({"id":1.5,"result":1})",
      R"({"id":"1","result":1})",
      R"({"id":18446744073709551616,"result":1})",
      R"({"method":5})",
      R"({"error":"x"})",
      R"({"error":true})",
      R"({"error":{"code":1.5}})",
      R"({"error":{"code":"1"}})",
      R"({"error":{"code":9223372036854775808}})",
      R"({"error":{"message":7}})",
      R"({"id":1,"id":2,"result":1})",
      R"({"result":1,"result":2})",
      R"({"error":{"code":1,"code":2}})",
      R"({"id":1,"result":1} x)",
      deep,
  };
  for (const auto& text : faults) {
    // The nested case is over 250 characters long, so the trace shows its first 60.
    SCOPED_TRACE(text.substr(0, 60));
    auto ws = parse_shelly_ws_frame(text);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().kind, ShellyRpcError::Kind::Json);
    EXPECT_EQ(ws.error().text.rfind("Failed to parse Shelly RPC websocket frame JSON: ", 0), 0u) << ws.error().text;
    auto ble = parse_shelly_ble_response(text);
    ASSERT_FALSE(ble);
    EXPECT_EQ(ble.error().display().rfind("Failed to parse Shelly RPC response JSON: ", 0), 0u);
  }
  // Duplicates outside the listed members are the plug's business.
  EXPECT_TRUE(parse_shelly_ws_frame(R"({"id":1,"src":"a","src":"b","result":{"x":1,"x":2}})"));
  // BLE bytes that are not UTF-8 inside a string.
  EXPECT_FALSE(parse_shelly_ble_response("{\"result\":\"\xc3\x28\"}"));
}

// Codes 401 and 403 suffice whatever the message says. With another code, or none, the message
// decides by a case-insensitive search for a fragment: "oauth scheme" counts because it contains
// "auth". In the row with the bytes C3 A4 an accented letter replaces the "a", so the fragment is
// missing and the answer is no.
TEST(ShellyErrors, AuthenticationDemands) {
  struct Case {
    std::optional<std::int64_t> code;
    const char* message;
    bool auth;
  };
  const Case cases[] = {{401, "", true},          {403, "anything", true},       {400, "please AUTHenticate", true},
                        {std::nullopt, "UNAUTHORIZED", true}, {-1, "Forbidden", true}, {1, "oauth scheme", true},
                        {404, "No handler", false}, {std::nullopt, "un\xc3\xa4uthorized", false},
                        {402, "timeout", false}};
  for (const Case& c : cases) EXPECT_EQ(is_shelly_auth_failure(c.code, c.message), c.auth) << c.message;
}

// The detail given to of() ends up inside the display text, and kinds that need none can leave it
// out.
TEST(ShellyErrors, BleDisplayAndConversion) {
  using K = ShellyBleRpcError::Kind;
  EXPECT_EQ(ShellyBleRpcError::of(K::InvalidDeviceId, "abc").display(), "Invalid Shelly device ID: abc");
  EXPECT_EQ(ShellyBleRpcError::of(K::DeviceNotFound, "AABBCCDDEEFF").display(),
            "Shelly peripheral not found for device ID AABBCCDDEEFF");
  EXPECT_EQ(ShellyBleRpcError::of(K::RpcServiceMissing).display(), "Shelly BLE RPC service not found");
  EXPECT_EQ(ShellyBleRpcError::of(K::RpcCharacteristicMissing, "rx_ctl").display(),
            "Shelly BLE RPC characteristic not found: rx_ctl");
  // Converting from the shared RPC error must keep both the kind and the text, so that a failure
  // reads the same over BLE as over the websocket.
  auto converted = ShellyBleRpcError::from(ShellyRpcError::rpc_failure(-103, "bad"));
  EXPECT_EQ(converted.kind, K::RpcFailure);
  EXPECT_EQ(converted.display(), "Shelly RPC failed (-103): bad");
  EXPECT_EQ(ShellyBleRpcError::from(ShellyRpcError::transport("t")).kind, K::Transport);
}

// Builds an expected report; an empty argument stays absent in it. The address must be valid
// dotted IPv4, because make_address_v4 throws on anything else.
std::optional<ShellyWifiStatus> wifi(std::optional<std::string> state, std::optional<std::string> ssid,
                                     std::optional<std::string> address, std::optional<std::int16_t> rssi) {
  ShellyWifiStatus w;
  w.state = std::move(state);
  w.ssid = std::move(ssid);
  if (address) w.address = boost::asio::ip::make_address_v4(*address);
  w.rssi_dbm = rssi;
  return w;
}

TEST(ShellyWifiReports, StatusToSlot) {
  // The slot starts as before, takes in status, and must equal after. With merge set, status is a
  // partial update whose missing members keep their old values; without it, status replaces the
  // slot entirely.
  struct Case {
    const char* name;
    std::optional<ShellyWifiStatus> before;
    const char* status;
    bool merge;
    std::optional<ShellyWifiStatus> after;
  };
  const auto venue = wifi("got ip", "Venue", "10.0.0.23", -61);
  const Case cases[] = {
      {"complete", std::nullopt, R"({"wifi":{"sta_ip":"10.0.0.23","status":"got ip","ssid":"Venue","rssi":-61}})",
       false, venue},
      {"partial signal", venue, R"({"wifi":{"rssi":-70}})", true, wifi("got ip", "Venue", "10.0.0.23", -70)},
      {"partial without wifi", venue, R"({"switch:0":{"output":true}})", true, venue},
      {"complete without wifi", venue, R"({"switch:0":{}})", false, std::nullopt},
      {"not an object", venue, R"([1])", false, std::nullopt},
      {"wifi not an object, partial", venue, R"({"wifi":3})", true, std::nullopt},
      {"empty ssid and zero address", std::nullopt, R"({"wifi":{"ssid":"","sta_ip":"0.0.0.0","status":"connecting"}})",
       false, wifi("connecting", std::nullopt, std::nullopt, std::nullopt)},
      {"null address", venue, R"({"wifi":{"sta_ip":null}})", true, wifi("got ip", "Venue", std::nullopt, -61)},
      {"bad signals", std::nullopt, R"({"wifi":{"rssi":0,"ssid":"a"}})", false, wifi(std::nullopt, "a", std::nullopt, std::nullopt)},
      {"positive signal", venue, R"({"wifi":{"rssi":12}})", true, wifi("got ip", "Venue", "10.0.0.23", std::nullopt)},
      {"fractional signal", venue, R"({"wifi":{"rssi":-61.5}})", true, wifi("got ip", "Venue", "10.0.0.23", std::nullopt)},
      {"too low signal", venue, R"({"wifi":{"rssi":-32769}})", true, wifi("got ip", "Venue", "10.0.0.23", std::nullopt)},
      {"lowest signal", std::nullopt, R"({"wifi":{"rssi":-32768}})", false, wifi(std::nullopt, std::nullopt, std::nullopt, -32768)},
      {"state case", venue, R"({"wifi":{"status":"Connected"}})", true, wifi(std::nullopt, "Venue", "10.0.0.23", -61)},
      {"all absent", std::nullopt, R"({"wifi":{"status":1,"ssid":2,"sta_ip":"1.2.3","rssi":"x"}})", false, std::nullopt},
      {"address forms", std::nullopt, R"({"wifi":{"sta_ip":"010.0.0.255"}})", false,
       wifi(std::nullopt, std::nullopt, "10.0.0.255", std::nullopt)},
      {"address too long", std::nullopt, R"({"wifi":{"sta_ip":"0010.000.000.001"}})", false, std::nullopt},
      {"address part too big", std::nullopt, R"({"wifi":{"sta_ip":"10.0.0.256"}})", false, std::nullopt},
      {"empty wifi", venue, R"({"wifi":{}})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The update works in place, so it gets a copy and the table row stays intact.
    auto slot = c.before;
    update_shelly_wifi_status(slot, Json::parse(c.status), c.merge);
    EXPECT_EQ(slot, c.after);
  }
}

// Decides whether a new report differs enough from the previous one to matter. Appearing,
// disappearing and a changed state all count.
TEST(ShellyWifiReports, ChangeRule) {
  const auto connected = wifi("got ip", "Venue", "10.0.0.23", -61);
  const auto connecting = wifi("connecting", "Venue", "10.0.0.23", -61);
  EXPECT_FALSE(reported_wifi_changed(connected, connected));
  // A signal change from -61 to -70 counts while the state is "got ip". The same change is ignored
  // two lines down, where the state is still "connecting".
  EXPECT_TRUE(reported_wifi_changed(connected, wifi("got ip", "Venue", "10.0.0.23", -70)));
  EXPECT_FALSE(reported_wifi_changed(connecting, wifi("connecting", "Venue", "10.0.0.23", -70)));
  EXPECT_TRUE(reported_wifi_changed(connected, connecting));
  EXPECT_TRUE(reported_wifi_changed(connected, std::nullopt));
  EXPECT_FALSE(reported_wifi_changed(std::nullopt, std::nullopt));
  EXPECT_TRUE(reported_wifi_changed(std::nullopt, wifi(std::nullopt, "a", std::nullopt, std::nullopt)));
}

// The function both logs the error and derives the disconnect reason from its text, so rewording
// an error message elsewhere can change the reason.
TEST(ShellyTaskErrors, Classification) {
  struct Case {
    const char* text;
    devices::DisconnectReason reason;
  };
  // Matching ignores case, and the order of the checks matters: "timeout then connection reset by
  // peer" fits two reasons and must be taken as a reset. A text that fits none, such as a
  // cancelled task, gives unknown.
  const Case cases[] = {
      {"Connection RESET by peer", devices::DisconnectReason::remote_reset},
      {"Shelly websocket request channel closed while waiting for 'x'", devices::DisconnectReason::rpc_channel_closed},
      {"stream closed", devices::DisconnectReason::rpc_channel_closed},
      {"Timed out waiting for Shelly RPC response: Shelly.GetStatus", devices::DisconnectReason::heartbeat_deadline},
      {"Unexpected EOF", devices::DisconnectReason::clean_eof},
      {"timeout then connection reset by peer", devices::DisconnectReason::remote_reset},
      {"reader task was cancelled", devices::DisconnectReason::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(log_shelly_connection_error("AABBCCDDEEFF", "reader", c.text), c.reason) << c.text;
}

// A name must have a known model prefix in either letter case, a hyphen and twelve hex digits.
// Spaces around the digits are dropped and the id comes out in upper case.
TEST(ShellyDeviceNames, ToIdentifiers) {
  struct Case {
    std::string name;
    std::optional<std::string> id;
  };
  // The first refused row has eleven digits, one too few. In the last row the literal is split
  // after \xa9 because a hex escape would otherwise swallow the following "a1b2c3d4e5f6" as more
  // hex digits.
  const Case cases[] = {
      {"ShellyPlugUSG4-a1b2c3d4e5f6", "A1B2C3D4E5F6"},
      {"shellypstripg4- A1B2C3D4E5F6 ", "A1B2C3D4E5F6"},
      {"shellyplugusg4-a1b2c3d4e5f", std::nullopt},
      {"shellyplugusg4-", std::nullopt},
      {"shellyplusplug-a1b2c3d4e5f6", std::nullopt},
      {"shellyplug", std::nullopt},
      {"shellyplugusg4\xc3\xa9" "a1b2c3d4e5f6", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_shelly_device_id(c.name), c.id) << c.name;
}

// Compares the id under which the plug was discovered with the one it reports, ignoring letter
// case.
TEST(ShellyIdentity, ReportedMacForms) {
  const std::string id = "A1B2C3D4E5F6";
  struct Case {
    const char* info;
    const char* error;  // null: passes
  };
  const Case cases[] = {
      {R"({"mac":"a1b2c3d4e5f6"})", nullptr},
      {R"({"mac":"A1:B2:C3:D4:E5:F6"})", "Shelly.GetDeviceInfo did not report a device MAC"},
      {R"({"mac":"A1:B2:C3:D4:E5:F6","id":"a1b2c3d4e5f6"})", nullptr},
      {R"({"id":"shellyplugusg4-a1b2c3d4e5f6"})", nullptr},
      {R"({"id":"shellyplus1pm-a1b2c3d4e5f6"})", nullptr},
      {R"({"id":"abc"})", "Shelly.GetDeviceInfo did not report a device MAC"},
      {R"({"id":5})", "Shelly.GetDeviceInfo did not report a device MAC"},
      {R"({})", "Shelly.GetDeviceInfo did not report a device MAC"},
      {R"({"id":"x\u00e9a1b2c3d4e5f"})", "Shelly.GetDeviceInfo did not report a device MAC"},
      {R"({"mac":"001122334455"})", "Shelly identity mismatch: discovered=A1B2C3D4E5F6 reported=001122334455"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    auto checked = verify_shelly_identity(id, Json::parse(c.info));
    if (!c.error) {
      EXPECT_TRUE(checked);
    } else {
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(ShellyNamespaces, FromMethodLists) {
  struct Case {
    const char* result;
    std::optional<ShellyUiNamespace> ns;
  };
  // A namespace counts when both its GetConfig and SetConfig are listed, so the first row skips
  // PLUGS_UI, which has just one. When both namespaces are complete, plugs_ui wins. Names match in
  // either letter case, the list may be a bare array or sit under methods, and entries that are
  // not strings are skipped.
  const Case cases[] = {
      {R"({"methods":["PLUGS_UI.GetConfig","PLUGPM_UI.GetConfig","PLUGPM_UI.SetConfig"]})", ShellyUiNamespace::plug_pm_ui},
      {R"({"methods":["plugs_ui.getconfig","PLUGS_UI.SETCONFIG"]})", ShellyUiNamespace::plugs_ui},
      {R"(["PLUGS_UI.GetConfig","PLUGS_UI.SetConfig","PLUGPM_UI.GetConfig","PLUGPM_UI.SetConfig"])",
       ShellyUiNamespace::plugs_ui},
      {R"({"methods":[1,null,"PLUGPM_UI.GetConfig","PLUGPM_UI.SetConfig"]})", ShellyUiNamespace::plug_pm_ui},
      {R"({"methods":"PLUGS_UI.GetConfig"})", std::nullopt},
      {R"({"list":[]})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_list_methods(Json::parse(c.result)), c.ns) << c.result;
}

TEST(ShellyIdentifyVariants, Shapes) {
  // The on and off halves are identical, so the LED looks the same whether the plug's output is on
  // or off. The lit and dark entries differ in brightness alone.
  const char* lit_entry = R"({"on":{"rgb":[100,100,0],"brightness":100},"off":{"rgb":[100,100,0],"brightness":100}})";
  const char* dark_entry = R"({"on":{"rgb":[100,100,0],"brightness":0},"off":{"rgb":[100,100,0],"brightness":0}})";
  struct Case {
    const char* name;
    ShellyUiNamespace ns;
    std::string config;
    bool dark;
    std::string expected;
  };
  // The entry for the output is replaced whole, so "keep" vanishes, while its neighbours "other"
  // and "more" survive. Missing objects are created, but a value of the wrong type is left alone:
  // a string under leds returns the input unchanged, and an array under colors still lets the mode
  // change. The key is switch:0 for plugs_ui and pm1:0 for plug_pm_ui.
  const Case cases[] = {
      {"replaces in place", ShellyUiNamespace::plugs_ui,
       R"({"a":1,"leds":{"mode":"power","colors":{"switch:0":{"on":{"x":1},"keep":2},"other":3},"more":4}})", false,
       std::string(R"({"a":1,"leds":{"mode":"switch","colors":{"switch:0":)") + lit_entry + R"(,"other":3},"more":4}})"},
      {"no leds", ShellyUiNamespace::plugs_ui, R"({"a":1})", false,
       std::string(R"({"a":1,"leds":{"mode":"switch","colors":{"switch:0":)") + lit_entry + "}}}"},
      {"leds a string", ShellyUiNamespace::plugs_ui, R"({"leds":"x"})", false, R"({"leds":"x"})"},
      {"not an object", ShellyUiNamespace::plugs_ui, R"([1,2])", true, R"([1,2])"},
      {"colors an array", ShellyUiNamespace::plugs_ui, R"({"leds":{"colors":[1],"mode":"power"}})", false,
       R"({"leds":{"colors":[1],"mode":"switch"}})"},
      {"plug pm key", ShellyUiNamespace::plug_pm_ui, R"({"leds":{}})", true,
       std::string(R"({"leds":{"mode":"off","colors":{"pm1:0":)") + dark_entry + "}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json built = build_identify_led_config(c.ns, Json::parse(c.config), c.dark);
    // Both sides go through the same dump, so spacing in the expected literals has no effect.
    EXPECT_EQ(built.dump(), Json::parse(c.expected).dump());
  }
}

}  // namespace
}  // namespace corvane::shelly
