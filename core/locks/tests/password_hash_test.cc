#include "core/locks/password_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "core/locks/lock_validation.h"

namespace {

using namespace vantrel_core::password_hash;

TEST(PasswordHash, AHashChecksTheRightPasswordOnlyAndNeverHoldsIt) {
  auto hash = hash_password("correct horse");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << *hash;
  EXPECT_EQ(hash->find("correct horse"), std::string::npos);
  EXPECT_EQ(password_form(*hash), PasswordForm::Hash);
  EXPECT_TRUE(password_matches(*hash, "correct horse"));
  for (const std::string& wrong :
       std::initializer_list<std::string>{"correct hors", "correct horse ", "", "Correct horse", *hash})
    EXPECT_FALSE(password_matches(*hash, wrong)) << wrong;
  // Salted: the same password hashes differently each time, and each hash checks it.
  auto again = hash_password("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);
  EXPECT_TRUE(password_matches(*again, "correct horse"));
}

TEST(PasswordHash, FormsOfAStoredText) {
  auto hash = hash_password("pw");
  ASSERT_TRUE(hash);
  // One character of the hash changed; the first one, whose six bits are all the hash's own (the
  // last character's lowest bits are padding, and a change there makes a malformed text instead).
  std::string tampered = *hash;
  char& first = tampered[tampered.rfind('$') + 1];
  first = first == 'A' ? 'B' : 'A';
  std::string salt_cut = hash->substr(0, hash->rfind('$'));
  struct Case {
    std::string stored;
    PasswordForm form;
  };
  const Case cases[] = {
      {"hunter2", PasswordForm::Clear},
      {"  spaces and \xC3\xA9", PasswordForm::Clear},
      {"$argon-looking but not", PasswordForm::Clear},
      {*hash, PasswordForm::Hash},
      // Still well formed, so a hash (it just checks no password).
      {tampered, PasswordForm::Hash},
      {salt_cut, PasswordForm::UnusableHash},
      {"$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo", PasswordForm::UnusableHash},
      // More memory or passes than one check may cost, or several lanes.
      {"$argon2id$v=19$m=4194304,t=2,p=1$" + hash->substr(hash->find("$", 30) + 1),
       PasswordForm::UnusableHash},
      {"$argon2id$v=19$m=65536,t=99,p=1$" + hash->substr(hash->find("$", 30) + 1),
       PasswordForm::UnusableHash},
      {"$argon2id$v=19$m=65536,t=2,p=4$" + hash->substr(hash->find("$", 30) + 1), PasswordForm::UnusableHash},
      {"$argon2id$", PasswordForm::UnusableHash},
  };
  for (const auto& c : cases) EXPECT_EQ(password_form(c.stored), c.form) << c.stored;
  EXPECT_FALSE(password_matches(salt_cut, "pw"));
  EXPECT_FALSE(password_matches(tampered, "pw"));
  // A clear value (a store from before hashing) still compares byte for byte.
  EXPECT_TRUE(password_matches("hunter2", "hunter2"));
  EXPECT_FALSE(password_matches("hunter2", "hunter2 "));
}

}  // namespace
