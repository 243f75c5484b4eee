/*
 * Pins down how the saved account list is written, read back and ordered, and which identifiers
 * and names the account helpers accept. accounts_file_text and read_accounts_file_text are checked
 * as a pair: text the writer produces must read back to equal accounts, and a text that breaks a
 * rule gives an error instead of a partial list. insert_account_sorted works on the same records
 * in memory and decides the order in which they are later listed. The last tests cover the small
 * functions that turn stored strings into display names, path parts and enum values.
 */
#include "auth/stored_account.hpp"

#include <gtest/gtest.h>

namespace corvane::auth {
namespace {

// Leaves secret_id and reauthentication_reason unset, so a record made here also shows what the
// writer does with absent optional members. All records share the first and last name; tests tell
// them apart by user_id and email.
StoredAccount sample_stored_account(std::string user_id, std::string email) {
  StoredAccount a;
  a.user_id = std::move(user_id);
  a.email = std::move(email);
  a.first_name = "Ada";
  a.last_name = "Lovelace";
  a.location = AuthLocation{"loc-1", "Main hall", "main"};
  a.unlock_mode = UnlockMode::password;
  a.offline_valid_until = 1800000000;
  a.backend = SecretBackend::native;
  return a;
}

TEST(StoredAccountFile, WritesThePrettyFormInMemberOrder) {
  StoredAccount a = sample_stored_account("u1", "ada@example.com");
  StoredAccount b = sample_stored_account("u2", "bob@example.com");
  b.unlock_mode = UnlockMode::automatic;
  b.backend = SecretBackend::file;
  b.secret_id = "u2:7f1c2f6e-4a43-4b0e-9c11-2f1d4c4c9a10";
  b.reauthentication_reason = "password_changed";
  // The first record stops at backend because unset optionals are left out, not written as null.
  // The second has both set, which fixes their place at the end. Indentation and member order are
  // compared byte for byte.
  const std::string expected = R"([
  {
    "user_id": "u1",
    "email": "ada@example.com",
    "first_name": "Ada",
    "last_name": "Lovelace",
    "location": {
      "id": "loc-1",
      "name": "Main hall",
      "alias": "main"
    },
    "unlock_mode": "password",
    "offline_valid_until": 1800000000,
    "backend": "native"
  },
  {
    "user_id": "u2",
    "email": "bob@example.com",
    "first_name": "Ada",
    "last_name": "Lovelace",
    "location": {
      "id": "loc-1",
      "name": "Main hall",
      "alias": "main"
    },
    "unlock_mode": "automatic",
    "offline_valid_until": 1800000000,
    "backend": "file",
    "secret_id": "u2:7f1c2f6e-4a43-4b0e-9c11-2f1d4c4c9a10",
    "reauthentication_reason": "password_changed"
  }
])";
  EXPECT_EQ(accounts_file_text({a, b}), expected);
  EXPECT_EQ(accounts_file_text({}), "[]");
  EXPECT_EQ(read_accounts_file_text(expected).value(), (std::vector<StoredAccount>{a, b}));
}

TEST(StoredAccountFile, ReadsMembersInAnyOrderAndIgnoresUnknownOnes) {
  // Three leniencies meet here: an enum may be an object with a null value, as in
  // {"automatic":null}, a null optional reads as unset, and whitespace around the array is
  // accepted.
  const auto list = read_accounts_file_text(R"( [ {"backend":"secret_service","offline_valid_until":5,
    "unlock_mode":{"automatic":null},"location":{"alias":"a","name":"n","id":"i","extra":1},
    "last_name":"L","first_name":"F","email":"e","user_id":"u","secret_id":null,
    "reauthentication_reason":null,"future":true} ] )" "\r\n\t");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].unlock_mode, UnlockMode::automatic);
  EXPECT_EQ((*list)[0].backend, SecretBackend::secret_service);
  EXPECT_EQ((*list)[0].location, (AuthLocation{"i", "n", "a"}));
  EXPECT_FALSE((*list)[0].secret_id);
  EXPECT_FALSE((*list)[0].reauthentication_reason);
}

TEST(StoredAccountFile, RefusesTheWholeFileOnAnyFault) {
  const std::string good = accounts_file_text({sample_stored_account("u1", "a@x")});
  // Cuts the outer brackets off, so the record can be placed in a new array next to a broken one.
  const std::string record = good.substr(1, good.size() - 2);
  // Each text breaks one rule: empty input, an object instead of an array, trailing text, a second
  // record without its fields, a repeated key, a location without alias, an unknown mode, a
  // negative time, a fractional time and an unknown backend. In the fourth case the intact first
  // record must not survive either.
  const std::string refused[] = {
      "",
      "{}",
      good + " x",
      "[" + record + "," + R"({"user_id":"u2"})" + "]",
      R"([{"user_id":"u","user_id":"v","email":"e","first_name":"f","last_name":"l",
         "location":{"id":"i","name":"n","alias":"a"},"unlock_mode":"password","offline_valid_until":1,
         "backend":"native"}])",
      R"([{"user_id":"u","email":"e","first_name":"f","last_name":"l","location":{"id":"i","name":"n"},
         "unlock_mode":"password","offline_valid_until":1,"backend":"native"}])",
      R"([{"user_id":"u","email":"e","first_name":"f","last_name":"l","location":{"id":"i","name":"n","alias":"a"},
         "unlock_mode":"pin","offline_valid_until":1,"backend":"native"}])",
      R"([{"user_id":"u","email":"e","first_name":"f","last_name":"l","location":{"id":"i","name":"n","alias":"a"},
         "unlock_mode":"password","offline_valid_until":-1,"backend":"native"}])",
      R"([{"user_id":"u","email":"e","first_name":"f","last_name":"l","location":{"id":"i","name":"n","alias":"a"},
         "unlock_mode":"password","offline_valid_until":1.5,"backend":"native"}])",
      R"([{"user_id":"u","email":"e","first_name":"f","last_name":"l","location":{"id":"i","name":"n","alias":"a"},
         "unlock_mode":"password","offline_valid_until":1,"backend":"keychain"}])",
  };
  for (const auto& text : refused) EXPECT_FALSE(read_accounts_file_text(text)) << text;
  // Comparing find with 0 demands that the message starts with this text. email is named because
  // user_id, the member before it, is present.
  EXPECT_EQ(read_accounts_file_text("[" + record + ",{\"user_id\":\"u2\"}]").error().find("missing field `email`"), 0u);
}

TEST(StoredAccountList, InsertKeepsByteOrderOfEmailAndOneEntryPerUser) {
  std::vector<StoredAccount> list{sample_stored_account("a", "a@x"), sample_stored_account("c", "c@x")};
  insert_account_sorted(list, sample_stored_account("b", "b@x"));
  // Upper-case Z is byte 0x5A and a is 0x61, so "Zed@x" comes before "a@x"; a comparison that
  // ignored case would put it last.
  insert_account_sorted(list, sample_stored_account("Z", "Zed@x"));
  // An equal email goes behind the entry already there, which gives "a", "tie" and not the
  // reverse.
  insert_account_sorted(list, sample_stored_account("tie", "a@x"));
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a.user_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Z", "a", "tie", "b", "c"}));
  // User "a" is already listed under a@x. The old entry has to go and the new one lands after c@x,
  // so the list stays at five entries.
  insert_account_sorted(list, sample_stored_account("a", "d@x"));
  ids.clear();
  for (const auto& a : list) ids.push_back(a.user_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Z", "tie", "b", "c", "a"}));
  // Non-ASCII bytes sort after ASCII ones.
  insert_account_sorted(list, sample_stored_account("e", "\xc3\xa9@x"));
  // Byte 0xC3 is negative where char is signed, so comparing plain chars would move this entry to
  // the front.
  EXPECT_EQ(list.back().user_id, "e");
}

TEST(StoredAccountNames, DisplayName) {
  EXPECT_EQ(account_display_name("  Ada ", ""), "Ada");
  EXPECT_EQ(account_display_name("Ada", "Lovelace"), "Ada Lovelace");
  EXPECT_EQ(account_display_name("", " Lovelace\t"), "Lovelace");
  // The first name is a UTF-8 em space, so trimming must know Unicode whitespace and not just
  // ASCII. With both parts empty after trimming, the fallback name is used.
  EXPECT_EQ(account_display_name("\xe2\x80\x83", " "), "Corvane user");
  EXPECT_EQ(account_display_name("", ""), "Corvane user");
}

TEST(StoredAccountNames, IdentifiersThatBecomePathsOrEntryNames) {
  for (const char* ok : {"user-1", "8d7c0c6e-1111-4222-8333-444455556666", "user@example.com", "\xc3\xa9t\xc3\xa9"})
    EXPECT_TRUE(is_valid_account_id(ok)) << ok;
  // The last entry is a lone UTF-8 lead byte, refused as incomplete text; the others are empty, a
  // directory reference, or contain a separator, colon or control character.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a\nb", "\xc3"})
    EXPECT_FALSE(is_valid_account_id(bad)) << bad;
  EXPECT_FALSE(is_valid_account_id(std::string(257, 'a')));
  EXPECT_TRUE(is_valid_secret_id("user-1"));
  EXPECT_TRUE(is_valid_secret_id("user-1:7f1c2f6e-4a43-4b0e-9c11-2f1d4c4c9a10"));
  EXPECT_FALSE(is_valid_secret_id("user-1:"));
  // Both halves are checked: the part before the colon must pass as an account id, the part after
  // it must be a UUID.
  EXPECT_FALSE(is_valid_secret_id("..:7f1c2f6e-4a43-4b0e-9c11-2f1d4c4c9a10"));
  EXPECT_FALSE(is_valid_secret_id("user-1:../../etc"));
  EXPECT_FALSE(is_valid_secret_id(".."));
}

TEST(StoredAccountNames, RolesAndModesReadByName) {
  EXPECT_EQ(read_json_text<AccountRole>("\"owner\"").value(), AccountRole::owner);
  // Enum names are matched with their exact case.
  EXPECT_FALSE(read_json_text<AccountRole>("\"Owner\""));
  EXPECT_EQ(read_json_text<UnlockMode>(R"({"password":null})").value(), UnlockMode::password);
  EXPECT_EQ(to_string(AccountRole::admin), "admin");
}

}  // namespace
}  // namespace corvane::auth
