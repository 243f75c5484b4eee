#pragma once
// Multicast DNS messages as the querier reads and writes them: questions and the records of
// service discovery (PTR, SRV, TXT, A). Everything read off the network is bounded: packet
// size, name length and labels, compression pointers and record counts.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/discovery_payload.hpp"

namespace corvane::discovery::mdns {

inline constexpr std::size_t kMaxPacketSize = 9000;  // the largest mDNS message accepted
inline constexpr std::size_t kMaxNameLength = 255;   // wire form, as DNS bounds it
inline constexpr std::size_t kMaxPointerJumps = 16;
inline constexpr std::size_t kMaxRecords = 256;  // questions and records of one message together
inline constexpr std::size_t kMaxTxtProperties = 64;

enum class RecordType : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };

struct Question {
  std::string name;  // dotted, with the trailing "."
  std::uint16_t type = 0;
  bool unicast_response = false;
  bool operator==(const Question&) const = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  bool operator==(const SrvData&) const = default;
};

using Ipv4Bytes = std::array<std::uint8_t, 4>;

// PTR: the target name; others the reader does not use keep no data.
using RecordData = std::variant<std::monostate, Ipv4Bytes, std::string, SrvData, TxtProperties>;

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  bool cache_flush = false;
  std::uint32_t ttl = 0;  // seconds; 0 is a goodbye
  RecordData data;
  bool operator==(const ResourceRecord&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<ResourceRecord> records;  // answers, authority and additional records in order
};

// The error text names what was wrong; nothing of a refused message is used.
std::expected<Message, std::string> decode_message(std::span<const std::uint8_t> bytes);

// A query (id 0, no flags) for the questions, in that order. Names longer than DNS allows
// are refused.
std::expected<std::vector<std::uint8_t>, std::string> encode_query(std::span<const Question> questions);

// A response with the records as answers (used by test responders as well).
std::expected<std::vector<std::uint8_t>, std::string> encode_response(std::span<const ResourceRecord> records);

// DNS names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) noexcept;
std::string lower_name(std::string_view name);

}  // namespace corvane::discovery::mdns
