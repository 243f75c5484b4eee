/*
 * Builds the request text sent to a plug and turns the text it sends back into a result or a typed
 * error, for the WebSocket and the BLE path alike. Received text is read twice: a streaming pass
 * checks nesting depth and repeated members, then a tree is built and its listed members are
 * type-checked into a frame. shelly_rpc_result reduces a frame to its outcome, and the WebSocket
 * and BLE parsers put their own wrapping around that. The only state kept between calls is the
 * request id counter.
 */
#include "shelly/shelly_rpc.hpp"

#include <array>
#include <atomic>
#include <limits>

namespace corvane::shelly {
namespace {

std::atomic<std::uint64_t> g_next_request_id{1};

// The order matters: a member's index is its case number in read_rpc_response_frame and its slot
// in seen_top_. A change here must be carried over to both and to kErrorMember.
constexpr std::array<std::string_view, 5> kFrameMembers = {"id", "method", "result", "params", "error"};
constexpr int kErrorMember = 4;  // "error" in kFrameMembers
constexpr std::array<std::string_view, 2> kErrorMembers = {"code", "message"};

// Gives -1 for a name that is not listed; callers take that as a member to ignore, not as a fault.
template <std::size_t N>
int member_index(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}

// A first pass over the text: the depth bound and listed members given twice, which the
// tree built afterwards could no longer tell.
class FrameShapeCheck final : public nlohmann::json_sax<Json> {
 public:
  // Filled only by the two checks of this pass. It stays empty on a syntax error, which is how
  // read_rpc_response_frame knows to leave the wording to the tree reader.
  std::string fault;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (!open()) return false;
    // True for the object that is the direct value of the top-level "error". In
    // {"error":{"code":1}} the key sets last_top_key_ to 4 and the object raises the depth to 2.
    // In {"result":{"error":{}}} the inner object opens at depth 3, so its members are not checked
    // for repeats.
    if (depth_ == 2 && last_top_key_ == kErrorMember && value_pending_) in_error_ = true;
    value_pending_ = false;
    return true;
  }
  bool end_object() override {
    // depth_ still counts the object being closed, so 2 means a direct child of the frame; the
    // test has to come before the decrement.
    if (depth_ == 2) in_error_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value_pending_ = false;
    return open();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      const int i = member_index(kFrameMembers, k);
      last_top_key_ = i;
      value_pending_ = true;
      // The post-increment yields the earlier count: 0 lets the first "id" pass, 1 makes the
      // second a fault, even if one of the two is null. Unlisted members may repeat.
      if (i >= 0 && seen_top_[static_cast<std::size_t>(i)]++) return duplicate(k);
    } else if (depth_ == 2 && in_error_) {
      const int i = member_index(kErrorMembers, k);
      if (i >= 0 && seen_error_[static_cast<std::size_t>(i)]++) return duplicate(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // the tree reader words syntax errors itself
  }

 private:
  bool scalar() {
    value_pending_ = false;
    return true;
  }
  // Objects and arrays count alike. The 128th level is accepted, the 129th sets the fault, and
  // returning false stops the parse there.
  bool open() {
    if (++depth_ > kShellyFrameMaxDepth) {
      fault = "recursion limit exceeded: nested deeper than " + std::to_string(kShellyFrameMaxDepth);
      return false;
    }
    return true;
  }
  bool duplicate(const std::string& k) {
    fault = "duplicate field `" + k + "`";
    return false;
  }
  std::size_t depth_ = 0;
  int last_top_key_ = -1;
  bool value_pending_ = false;
  bool in_error_ = false;
  std::array<unsigned, 5> seen_top_{};
  std::array<unsigned, 2> seen_error_{};
};

std::string type_name(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "floating point";
  if (v.is_number_integer()) return "integer";
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return "value";
}

std::string invalid(std::string_view member, const Json& v, std::string_view expected) {
  return "invalid type for `" + std::string(member) + "`: " + type_name(v) + ", expected " + std::string(expected);
}

std::expected<RpcErrorFrame, std::string> read_error_frame(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid("error", v, "struct RpcErrorFrame"));
  RpcErrorFrame out;
  if (const Json* c = find_member(v, "code"); c && !c->is_null()) {
    // The unsigned test comes first because is_number_integer is also true for unsigned values. A
    // value above 9223372036854775807 would turn negative in the cast and is refused instead; a
    // fraction such as 401.5 is refused by type.
    if (c->is_number_unsigned()) {
      const auto u = c->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(std::string("invalid value for `code`: integer out of range for i64"));
      out.code = static_cast<std::int64_t>(u);
    } else if (c->is_number_integer()) {
      out.code = c->get<std::int64_t>();
    } else {
      return std::unexpected(invalid("code", *c, "i64"));
    }
  }
  if (const Json* m = find_member(v, "message"); m && !m->is_null()) {
    if (!m->is_string()) return std::unexpected(invalid("message", *m, "a string"));
    out.message = m->get<std::string>();
  }
  return out;
}

}  // namespace

std::string ShellyRpcError::display() const {
  if (kind != Kind::RpcFailure) return text;
  if (code) return "Shelly RPC failed (" + std::to_string(*code) + "): " + text;
  return "Shelly RPC failed: " + text;
}

// The two enums number their kinds differently (AuthRequired is 1 there and 5 here), so kinds are
// mapped by name and must not be cast.
ShellyBleRpcError ShellyBleRpcError::from(const ShellyRpcError& e) {
  using K = ShellyRpcError::Kind;
  Kind k = Kind::Protocol;
  switch (e.kind) {
    case K::Protocol: k = Kind::Protocol; break;
    case K::AuthRequired: k = Kind::AuthRequired; break;
    case K::RpcFailure: k = Kind::RpcFailure; break;
    case K::Transport: k = Kind::Transport; break;
    case K::Json: k = Kind::Json; break;
  }
  return {k, e.text, e.code};
}

std::string ShellyBleRpcError::display() const {
  switch (kind) {
    case Kind::InvalidDeviceId: return "Invalid Shelly device ID: " + text;
    case Kind::DeviceNotFound: return "Shelly peripheral not found for device ID " + text;
    case Kind::RpcServiceMissing: return "Shelly BLE RPC service not found";
    case Kind::RpcCharacteristicMissing: return "Shelly BLE RPC characteristic not found: " + text;
    case Kind::RpcFailure:
      return code ? "Shelly RPC failed (" + std::to_string(*code) + "): " + text : "Shelly RPC failed: " + text;
    default: return text;
  }
}

// Relaxed order is enough because callers need distinct numbers, not ordering of other memory.
std::uint64_t next_shelly_request_id() noexcept { return g_next_request_id.fetch_add(1, std::memory_order_relaxed); }

std::expected<std::string, ShellyRpcError> encode_shelly_rpc_request(std::uint64_t id, std::string_view method,
                                                                     std::optional<Json> params) {
  Json frame = Json::object();
  frame["id"] = id;
  frame["src"] = "tamberlo";
  frame["method"] = std::string(method);
  // Absent params leave the member out altogether, while a JSON null passed in is written as
  // "params":null.
  if (params) frame["params"] = std::move(*params);
  try {
    // With the strict handler, invalid UTF-8 in the method or params throws rather than being
    // replaced; the catch turns that into a Json error.
    return frame.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(ShellyRpcError::json(std::string("Failed to serialize Shelly RPC request payload: ") + e.what()));
  }
}

std::expected<std::string, ShellyBleRpcError> encode_shelly_ble_request(std::string_view method,
                                                                        std::optional<Json> params) {
  // The id goes into the text only: the caller does not get it back, and parse_shelly_ble_response
  // does not compare ids.
  const std::uint64_t id = next_shelly_request_id();
  auto frame = encode_shelly_rpc_request(id, method, std::move(params));
  if (!frame) return std::unexpected(ShellyBleRpcError::from(frame.error()));
  return std::move(*frame);
}

std::expected<RpcResponseFrame, std::string> read_rpc_response_frame(std::string_view text) {
  {
    FrameShapeCheck check;
    bool ok = false;
    try {
      ok = Json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception&) {
      ok = false;
    }
    // Only a fault found by this pass ends the reading here. On a plain syntax error or an
    // exception the tree reader runs over the same text and supplies the message.
    if (!ok && !check.fault.empty()) return std::unexpected(std::move(check.fault));
  }
  // Repeats are let through because the listed members have been checked already. The limit is one
  // above that of the first pass, so that too deep nesting is reported in that pass's words.
  auto value = parse_json(text, ParseOptions{.refuse_duplicate_keys = false, .max_depth = kShellyFrameMaxDepth + 1});
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(invalid("frame", *value, "struct RpcResponseFrame"));
  RpcResponseFrame out;
  // A mutable reference, so that result and params can be moved out of the tree instead of copied.
  auto& members = value->get_ref<Json::object_t&>();
  for (auto& [key, v] : members) {
    if (v.is_null()) continue;
    const int i = member_index(kFrameMembers, key);
    switch (i) {
      case 0:
        // A negative or fractional id is refused: -1 gives "invalid type for `id`: integer,
        // expected u64".
        if (!v.is_number_unsigned()) return std::unexpected(invalid("id", v, "u64"));
        out.id = v.get<std::uint64_t>();
        break;
      case 1:
        if (!v.is_string()) return std::unexpected(invalid("method", v, "a string"));
        out.method = v.get<std::string>();
        break;
      case 2: out.result = std::move(v); break;
      case 3: out.params = std::move(v); break;
      case 4: {
        auto e = read_error_frame(v);
        if (!e) return std::unexpected(std::move(e.error()));
        out.error = std::move(*e);
        break;
      }
      default: break;
    }
  }
  return out;
}

// An error wins over a result sent beside it, and a result over params. Even an empty error object
// counts as a failure, with the text "Unknown Shelly RPC error". An authentication failure drops
// its code and keeps the message.
std::expected<Json, ShellyRpcError> shelly_rpc_result(RpcResponseFrame frame) {
  if (frame.error) {
    std::string message = frame.error->message ? std::move(*frame.error->message) : "Unknown Shelly RPC error";
    if (is_shelly_auth_failure(frame.error->code, message))
      return std::unexpected(ShellyRpcError::auth_required("Shelly JSON-RPC requires authentication: " + message));
    return std::unexpected(ShellyRpcError::rpc_failure(frame.error->code, std::move(message)));
  }
  if (frame.result) return std::move(*frame.result);
  if (frame.params) return std::move(*frame.params);
  return std::unexpected(ShellyRpcError::protocol("Shelly RPC response did not contain result data"));
}

std::expected<ShellyWsFrame, ShellyRpcError> parse_shelly_ws_frame(std::string_view text) {
  auto frame = read_rpc_response_frame(text);
  if (!frame) return std::unexpected(ShellyRpcError::json("Failed to parse Shelly RPC websocket frame JSON: " + frame.error()));
  // A method makes the frame a notification, whatever id or result it also carries.
  if (frame->method) return ShellyWsFrame{ShellyWsNotification{std::move(*frame->method), std::move(frame->params)}};
  // Copied out before the frame is moved. A failure reported by the plug travels inside the
  // response's outcome; the outer error is kept for text that could not be read, which ends the
  // session in reader_task.
  const auto id = frame->id;
  return ShellyWsFrame{ShellyWsResponse{id, shelly_rpc_result(std::move(*frame))}};
}

bool is_shelly_auth_failure(std::optional<std::int64_t> code, std::string_view message) {
  // Either sign is enough: code 401 with any message, or code 500 with "Unauthorized". Without a
  // code the message alone decides, compared in ASCII lower case.
  if (code && (*code == 401 || *code == 403)) return true;
  std::string lower(message);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"auth", "unauthorized", "forbidden", "access denied"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::expected<Json, ShellyBleRpcError> parse_shelly_ble_response(std::string_view bytes) {
  auto frame = read_rpc_response_frame(bytes);
  if (!frame)
    return std::unexpected(
        ShellyBleRpcError::of(ShellyBleRpcError::Kind::Json, "Failed to parse Shelly RPC response JSON: " + frame.error()));
  auto outcome = shelly_rpc_result(std::move(*frame));
  if (!outcome) return std::unexpected(ShellyBleRpcError::from(outcome.error()));
  return std::move(*outcome);
}

}  // namespace corvane::shelly
