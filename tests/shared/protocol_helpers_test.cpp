#include "shared/protocol_helpers.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

using namespace corvane::shared;

TEST(DisplayFonts, NormalizeAndKnown) {
  EXPECT_EQ(normalize_display_font("Orbitron"), "source_sans_3");
  EXPECT_EQ(normalize_display_font("orbitron"), "orbitron");
  EXPECT_EQ(normalize_display_font(std::nullopt), "source_sans_3");
  EXPECT_EQ(normalize_display_font(""), "source_sans_3");
  for (auto key : display_font_keys) EXPECT_TRUE(is_known_display_font(key)) << key;
  EXPECT_FALSE(is_known_display_font("orbitron "));
  EXPECT_EQ(default_screen_color(), "#dedede");
}

struct NameCase {
  std::string input;
  std::expected<std::string, std::string> result;
};

TEST(DeviceName, Validation) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string twelve, thirteen;
  for (int i = 0; i < 12; ++i) twelve += two_byte;
  thirteen = twelve + two_byte;
  std::string with_nul = std::string(15, 'a') + std::string(1, '\0') + std::string(14, 'b');
  const std::vector<NameCase> cases = {
      {"   ", std::unexpected("Enter a device name.")},
      {"", std::unexpected("Enter a device name.")},
      {"\t\n\v\f\r ", std::unexpected("Enter a device name.")},
      {"\xE3\x80\x80", std::unexpected("Enter a device name.")},  // ideographic space
      {"  Lobby tablet  ", std::string("Lobby tablet")},
      {"\xC2\xA0" "Box" "\xE2\x80\xA8", std::string("Box")},
      {std::string(24, 'x'), std::string(24, 'x')},
      {std::string(25, 'x'), std::unexpected("That name is too long. Please shorten it.")},
      {twelve, twelve},
      {thirteen, std::unexpected("That name is too long. Please shorten it.")},
      {with_nul, std::unexpected("That name contains an unsupported character.")},
      {"  " + std::string(24, 'y') + "  ", std::string(24, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_device_name(c.input), c.result) << c.input;
}

TEST(SensorCounts, ReadyOnly) {
  SensorSnapshot s;
  s.rfid["a"] = SensorSample<std::optional<std::string>>{1, std::nullopt};
  s.rfid["b"] = SensorUnavailableReason::disconnected;
  EXPECT_EQ(count_set_sensor_entries(s), (SensorEntryCounts{1, 0, 0}));
  s.switches["s"] = SensorSample<bool>{1, false};
  s.touch["t"] = SensorUnavailableReason::starting;
  s.touch["u"] = SensorSample<TouchPoints>{};
  EXPECT_EQ(count_set_sensor_entries(s), (SensorEntryCounts{1, 1, 1}));
  EXPECT_EQ(count_set_sensor_entries(SensorSnapshot{}), (SensorEntryCounts{0, 0, 0}));
}

TEST(TransientErrors, KindsAndCodes) {
  EXPECT_TRUE(is_transient_io_error(IoError{IoErrorKind::would_block, "", {}}));
  EXPECT_TRUE(is_transient_io_error(IoError{IoErrorKind::would_block, "fixed message", {}}));
  EXPECT_TRUE(is_transient_io_error(IoError{IoErrorKind::other, "", 10035}));
  for (int code : {11, 35, 36, 37, 114, 115, 10035, 10036, 10037})
    EXPECT_TRUE(is_transient_io_error(IoError{IoErrorKind::other, "", code})) << code;
  EXPECT_FALSE(is_transient_io_error(IoError{IoErrorKind::connection_reset, "", {}}));
  EXPECT_FALSE(is_transient_io_error(IoError{IoErrorKind::timed_out, "", {}}));
  EXPECT_FALSE(is_transient_io_error(IoError{IoErrorKind::other, "", 104}));

  EXPECT_TRUE(is_transient_io_error(boost::system::error_code(boost::asio::error::would_block)));
  EXPECT_TRUE(is_transient_io_error(boost::system::error_code(boost::asio::error::in_progress)));
  EXPECT_TRUE(is_transient_io_error(boost::system::error_code(boost::asio::error::already_started)));
  EXPECT_FALSE(is_transient_io_error(boost::system::error_code(boost::asio::error::connection_reset)));
  EXPECT_FALSE(is_transient_io_error(boost::system::error_code(boost::asio::error::timed_out)));
  EXPECT_FALSE(is_transient_io_error(boost::system::error_code()));
}

TEST(BackgroundAudioVolume, ClampedPercent) {
  EXPECT_EQ(background_audio_volume(250), 2.0f);
  EXPECT_EQ(background_audio_volume(200), 2.0f);
  EXPECT_EQ(background_audio_volume(0), 0.01f);
  EXPECT_EQ(background_audio_volume(-5), 0.01f);
  EXPECT_EQ(background_audio_volume(100), 1.0f);
  EXPECT_EQ(encode_to_vector(background_audio_volume(250)), (std::vector<std::uint8_t>{0, 0, 0, 0x40}));
}
