/*
 * Checks how secrets are taken out of plain text, how key names are judged sensitive, and how
 * whole JSON values are cleaned. The text cases are tables fed to one parameterised test that
 * compares the complete output string, so a change outside the secret fails as well. Three of the
 * JSON tests run through a table of two forms, which holds the copying walk and the in-place walk
 * to the same expected result. The tests share no mutable state, so their order does not matter.
 */
#include "diagnostics/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "foundation/json.hpp"

namespace corvane::diagnostics {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};
// The case's name is enough in the test list; the bytes would only clutter it.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class RedactSecretsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RedactSecretsText, ReplacesOnlyTheSecretValue) {
  EXPECT_EQ(redact_secrets(GetParam().input), GetParam().expected);
}

// An unquoted value ends at a blank, comma, ampersand or closing brace, and that terminator stays
// in the output. A closed quote makes the whole phrase the value. Without the closing quote the
// blank ends it again: for password="abc def the opening quote and " def" stay and only abc is
// replaced. A marker with no value after it gains no [redacted].
INSTANTIATE_TEST_SUITE_P(
    Markers, RedactSecretsText,
    ::testing::Values(
        TextCase{"bearer_in_capitals", "Authorization: Bearer abc.def-123 then more",
                 "Authorization: Bearer [redacted] then more"},
        TextCase{"password_colon_skips_blank", "password: hunter2 ok", "password: [redacted] ok"},
        TextCase{"quoted_phrase_redacted_whole", "password=\"my secret phrase\" next",
                 "password=\"[redacted]\" next"},
        TextCase{"apostrophe_phrase_redacted_whole", "password='two words' x", "password='[redacted]' x"},
        TextCase{"quote_after_blank", "password: \"a b c\"", "password: \"[redacted]\""},
        TextCase{"unclosed_quote_falls_back_to_terminators", "password=\"abc def",
                 "password=\"[redacted] def"},
        TextCase{"upper_case_marker", "PASSWORD=abc", "PASSWORD=[redacted]"},
        TextCase{"look_alike_letter_is_no_marker", "p\xD0\xB0ssword=abc", "p\xD0\xB0ssword=abc"},
        TextCase{"marker_at_end", "login password=", "login password="},
        TextCase{"marker_followed_by_blanks_and_quotes", "password= \"' ", "password= \"' "},
        TextCase{"query_string", "GET /x?access_token=aaa&refresh_token=bbb&x=1",
                 "GET /x?access_token=[redacted]&refresh_token=[redacted]&x=1"},
        TextCase{"session_token_tail_found_again", "session_token=abc", "session_token=[redacted]"},
        TextCase{"comma_terminates", "secret=x,y", "secret=[redacted],y"},
        TextCase{"brace_terminates", "{token=abc}", "{token=[redacted]}"},
        TextCase{"unicode_blank_terminates", "token=abc\xC2\xA0rest", "token=[redacted]\xC2\xA0rest"},
        TextCase{"every_occurrence", "password=a password=b", "password=[redacted] password=[redacted]"},
        TextCase{"bearer_without_blank", "Bearer", "Bearer"},
        TextCase{"plain_text_untouched", "device connected after 3 tries", "device connected after 3 tries"}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the marker is a quoted key, so a colon must follow the closing quote before anything is
// replaced. A bare number becomes an unquoted [redacted], which means the output is text for
// reading and may no longer parse as JSON. A null stays, since it shows only that no value was
// set.
INSTANTIATE_TEST_SUITE_P(
    QuotedKeysInText, RedactSecretsText,
    ::testing::Values(
        TextCase{"json_password", R"(body {"user":"a","password":"hunter2"})",
                 R"(body {"user":"a","password":"[redacted]"})"},
        TextCase{"json_passphrase_with_blanks", R"({"ssid": "Room 1", "passphrase": "two words"})",
                 R"({"ssid": "Room 1", "passphrase": "[redacted]"})"},
        TextCase{"json_escaped_quote_inside_value", R"({"password":"a\"b c"})", R"({"password":"[redacted]"})"},
        TextCase{"dictionary_form", "{'token': 'abc def'}", "{'token': '[redacted]'}"},
        TextCase{"bare_number", R"({"wifi_password": 12345678})", R"({"wifi_password": [redacted]})"},
        TextCase{"null_kept", R"({"password": null})", R"({"password": null})"},
        TextCase{"not_sensitive_key", R"({"reconnect_requires_password":true,"name":"x"})",
                 R"({"reconnect_requires_password":true,"name":"x"})"},
        TextCase{"quoted_word_without_colon", R"(he said "password" twice)", R"(he said "password" twice)"},
        TextCase{"key_after_plain_string", R"(["a","b"] "password":"x")", R"(["a","b"] "password":"[redacted]")"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit counts characters, not bytes. The accented letter takes two bytes, so 16384 of them
// fill 32768 bytes; a byte limit would return half as many. Nothing is appended to mark the cut.
TEST(RedactSecretsLimit, CutsToTheFirst16384Characters) {
  EXPECT_EQ(redact_secrets(std::string(20000, 'a')), std::string(16384, 'a'));
  std::string accents;
  for (int i = 0; i < 20000; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(redact_secrets(accents).size(), 16384u * 2);
}

// The blank and the marker end at character 16377, which leaves seven characters of the value
// inside the limit. Those become the ten of [redacted], so the result is 16387 long and may exceed
// the limit. Replacing first and cutting afterwards would leave a broken "[redact" at the end.
TEST(RedactSecretsLimit, CutsBeforeReplacing) {
  const std::string text = std::string(16370, 'x') + " token=abcdefghijkl";
  EXPECT_EQ(redact_secrets(text), std::string(16370, 'x') + " token=[redacted]");
}

// Case and separators make no difference, but a plain substring search would not pass: token_count
// and secrets contain marker words and are not sensitive. The reconnect flag is exempt in both its
// snake case and camel case spelling.
TEST(SensitiveFieldNames, FollowTheNormalisedRules) {
  const std::pair<const char*, bool> cases[] = {
      {"Password", true},          {"wifi_password", true},
      {"passwordHash", true},      {"private-key", true},
      {"Session_Token", true},     {"passwords_match", true},
      {"wifiPassphrase", true},    {"SDP", true},
      {"candidate", true},         {"default_screen_text", true},
      {"reconnect_requires_password", false}, {"reconnectRequiresPassword", false},
      {"token_count", false},      {"name", false},
      {"secrets", false},
  };
  for (const auto& [name, sensitive] : cases) EXPECT_EQ(is_sensitive_field(name), sensitive) << name;
}

// The walk over a copy and the one over a value of the caller's own give the same value.
struct RedactForm {
  // Printed when a check fails, to tell which of the two walks went wrong.
  const char* what;
  Json (*redact)(const Json&);
};
const RedactForm kRedactForms[] = {
    {"copy", [](const Json& v) { return redact_value(v); }},
    {"in place",
     [](const Json& v) {
       // The copy leaves the caller's value untouched, so both forms start from the same input.
       Json own = v;
       redact_in_place(own);
       return own;
     }},
};

// A sensitive field loses its whole value, even an object, while strings under harmless keys and
// inside arrays go through the text rules. Comparing dumps makes field order count too.
TEST(RedactValue, ReplacesSensitiveFieldsWholeAndKeepsOrder) {
  const Json input = Json::parse(R"({"z":1,"password":{"nested":true},"note":"token=abc","tags":["bearer xyz",2],"a":null})");
  const Json expected = Json::parse(
      R"({"z":1,"password":"[redacted]","note":"token=[redacted]","tags":["bearer [redacted]",2],"a":null})");
  for (const auto& form : kRedactForms) EXPECT_EQ(form.redact(input).dump(), expected.dump()) << form.what;
}

// Fourteen objects are wrapped around the number 1. Thirteen steps down from the root lead to the
// innermost object, and that is the one replaced by the limit text, so the number inside it is
// gone.
TEST(RedactValue, BoundsDepth) {
  Json v = 1;
  for (int i = 0; i < 14; ++i) v = Json{{"a", v}};
  for (const auto& form : kRedactForms) {
    const Json out = form.redact(v);
    const Json* at = &out;
    for (int i = 0; i < 13; ++i) at = &(*at)["a"];
    EXPECT_EQ(*at, Json("[depth limit]")) << form.what;
  }
}

// Of 600 elements the first 512 stay, ending with 511. No extra element is added to say that
// others were dropped.
TEST(RedactValue, KeepsTheFirst512Elements) {
  Json arr = Json::array();
  for (int i = 0; i < 600; ++i) arr.push_back(i);
  for (const auto& form : kRedactForms) {
    const Json out = form.redact(arr);
    ASSERT_EQ(out.size(), 512u) << form.what;
    EXPECT_EQ(out.back(), 511) << form.what;
  }
}

// The key is longer than the 16384 character limit for text, so this would fail if names went
// through the same cut as string values.
TEST(RedactValue, NeverChangesFieldNames) {
  const std::string long_key(20000, 'k');
  Json input = Json::object();
  input[long_key] = "v";
  EXPECT_TRUE(redact_value(input).contains(long_key));
}

}  // namespace
}  // namespace corvane::diagnostics
