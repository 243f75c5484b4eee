#pragma once
// The device link above the byte stream: the preface exchanged on each substream
// before any frame, and the mapping of multiplexer errors to the link's I/O errors.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shared/encoding.hpp"
#include "shared/yamux.hpp"

namespace corvane::shared {

inline constexpr std::array<std::uint8_t, 9> device_protocol_preface = {'Q', 'X', 'R', 'P', 'C',
                                                                        'M', 'U', 'X', '3'};
inline constexpr std::string_view incompatible_device_protocol_text =
    "Incompatible device protocol; update the controller and device software together";
inline constexpr std::string_view device_protocol_negotiation_failed_text =
    "Device protocol negotiation failed; update the controller and device software together";

// Role byte the console writes after the preface.
enum class SubstreamRole : std::uint8_t { controller_server = 1, device_client = 2 };

struct LinkError {
  enum class Kind { io, incompatible };
  Kind kind = Kind::io;
  IoError io;  // the I/O error for io; the incompatible text otherwise
  std::string text() const { return io.text(); }
};

// The link-level I/O error for a multiplexer error (kind by cause, the same text).
IoError to_io_error(const YamuxError& error);

// Console side: preface and role byte out, exactly the 9 preface bytes back.
asio::awaitable<std::expected<void, LinkError>> confirm_device_protocol(YamuxStream& substream,
                                                                        std::uint8_t role);
// Both substreams one after the other; the second only once the first has been answered.
asio::awaitable<std::expected<void, LinkError>> run_preface_on_substreams(YamuxStream& controller_server,
                                                                          YamuxStream& device_client);

// Device side (simulated devices): reads preface and role byte, answers with the preface.
asio::awaitable<std::expected<std::uint8_t, LinkError>> answer_device_protocol(YamuxStream& substream);

}  // namespace corvane::shared
