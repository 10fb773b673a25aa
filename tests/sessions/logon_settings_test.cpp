// The logons' settings and helpers: the AuthenticationFlags word, the maximum
// password age and the expiry rule, the computer's domain, and the text
// conversions of the directory logons.
#include "sessions/logon_settings.h"

#include <gtest/gtest.h>

#include <climits>

#include "config/settings_api.h"
#include "directory/user_records.h"
#include "directory/user_settings.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "sessions/logon_fixture.h"

namespace {

using logon_test::kMidnight;
using logon_test::kTenOClock;
using logon_test::LogonStore;

// ---- Text conversions ---------------------------------------------------------------

struct Utf16Case {
  const char* id;
  // May hold embedded nul bytes, so cases that need one build it with the std::string(pointer,
  // length) constructor rather than from a plain literal.
  std::string bytes;
  size_t length;          // the byte length given
  // When false, the result must have no value and the unit count must be written as 0.
  bool converts;
  std::u16string units;
};

// Conversion reads up to the given length and stops early at a nul. One-, two- and three-byte
// sequences convert. Four-byte and five-byte leads, a stray continuation byte, or a sequence cut
// short by a nul or by the length each refuse the whole input.
TEST(ConvertUTF8ToUTF16, TwoAndThreeByteFormsConvertLongerOnesFail) {
  const Utf16Case cases[] = {
      {"ascii", "abc", 3, true, u"abc"},
      {"empty", "", 0, true, u""},
      {"two bytes", "p\xC3\xA9", 3, true, u"p\u00E9"},
      {"three bytes", "\xE2\x82\xAC!", 4, true, u"\u20AC!"},
      {"stops at the nul", std::string("ab\0cd", 5), 5, true, u"ab"},
      {"stops at the length", "abcd", 2, true, u"ab"},
      {"four bytes", "x\xF0\x9F\x98\x80", 5, false, u""},
      {"stray continuation", "a\x80", 2, false, u""},
      {"two bytes cut by nul", std::string("a\xC3\0z", 4), 4, false, u""},
      {"three bytes cut by nul", std::string("\xE2\x82\0", 3), 3, false, u""},
      {"three bytes cut by length", "\xE2\x82\xAC", 2, false, u""},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 5, false, u""},
  };
  for (const Utf16Case& c : cases) {
    // Seeded with 99 so that the check for 0 on refusal proves the function wrote the count rather
    // than leaving it.
    size_t units = 99;
    std::optional<std::u16string> out = ConvertUTF8ToUTF16(c.bytes.data(), c.length, &units);
    ASSERT_EQ(out.has_value(), c.converts) << c.id;
    if (!c.converts) {
      EXPECT_EQ(units, 0u) << c.id;
      continue;
    }
    EXPECT_EQ(*out, c.units) << c.id;
    EXPECT_EQ(units, c.units.size()) << c.id;
    // The output is nul-terminated at the reported count: for "stops at the nul" the count is 2
    // and unit 2 is u'\0'.
    EXPECT_EQ(out->c_str()[units], u'\0') << c.id;
  }
  // A null input is refused even with zero length and no count pointer, so it is not treated like
  // the empty string.
  EXPECT_FALSE(ConvertUTF8ToUTF16(nullptr, 0, nullptr).has_value());
}

// Every byte from 0x80 up becomes a two-byte sequence and ASCII passes unchanged, so the four
// bytes of the first input grow to five.
TEST(ConvertLatin1ToUTF8, HighBytesBecomeTwoBytes) {
  EXPECT_EQ(ConvertLatin1ToUTF8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(ConvertLatin1ToUTF8("\xFF\x80\xC0"), "\xC3\xBF\xC2\x80\xC3\x80");
  EXPECT_EQ(ConvertLatin1ToUTF8("plain"), "plain");
  EXPECT_EQ(ConvertLatin1ToUTF8(""), "");
}

// A name is storable only as valid UTF-8 with no control bytes. The backslash of a domain name
// passes; a lone Latin-1 byte, tab, 0x01 and 0x7F do not; null is refused.
TEST(IsStorableLogonName, RefusesBadUTF8AndControlBytes) {
  EXPECT_TRUE(IsStorableLogonName("CORP\\erin"));
  EXPECT_TRUE(IsStorableLogonName("caf\xC3\xA9"));
  EXPECT_FALSE(IsStorableLogonName("caf\xE9"));
  EXPECT_FALSE(IsStorableLogonName("a\tb"));
  // Split into two literals so the escape stays \x01; written as one literal, the following b
  // would be read as a further hex digit.
  EXPECT_FALSE(IsStorableLogonName("a\x01" "b"));
  EXPECT_FALSE(IsStorableLogonName("a\x7F"));
  EXPECT_FALSE(IsStorableLogonName(nullptr));
}

// ---- The computer's domain ------------------------------------------------------------

TEST(ComputerDomain, SettingFirstThenTheAccountsDomainPart) {
  // A missing setting means no explicit domain setting. A null expected value stands for the
  // 255-character check of the overlong case.
  struct Case {
    const char* id;
    std::optional<std::string> setting;
    std::optional<std::string> account;
    const char* expected;
  };
  const Case cases[] = {
      {"account with domain", std::nullopt, std::string("CORP\\svc"), "CORP"},
      {"account without domain", std::nullopt, std::string("svc"), ""},
      {"explicit setting wins", std::string("EXPL"), std::string("CORP\\svc"), "EXPL"},
      {"long domain cut", std::nullopt, std::string(300, 'D') + "\\svc", nullptr},
  };
  for (const Case& c : cases) {
    // Reset first in every case because the domain, once found, is kept for the process, as the
    // end of this test shows.
    ResetComputerDomainName();
    SetComputerDomainSetting(c.setting);
    SetAccountNameOverride(c.account);
    // The 300-character domain part comes back cut to 255 characters.
    if (c.expected)
      EXPECT_EQ(GetComputerDomainName(), c.expected) << c.id;
    else
      EXPECT_EQ(GetComputerDomainName(), std::string(255, 'D')) << c.id;
  }
  // Once found, the domain stays for the process.
  ResetComputerDomainName();
  SetComputerDomainSetting(std::nullopt);
  SetAccountNameOverride(std::string("CORP\\svc"));
  EXPECT_EQ(GetComputerDomainName(), "CORP");
  // The new account override is ignored because the domain found by the previous call is kept.
  SetAccountNameOverride(std::string("OTHER\\svc"));
  EXPECT_EQ(GetComputerDomainName(), "CORP");
  // InitComputerDomain publishes the kept name so that GetComputerDomain returns a pointer to it.
  InitComputerDomain();
  ASSERT_NE(GetComputerDomain(), nullptr);
  EXPECT_EQ(*GetComputerDomain(), "CORP");
  // Clears the published domain, the override and the kept name so that later tests start without
  // a domain.
  SetComputerDomain(nullptr);
  SetAccountNameOverride(std::nullopt);
  ResetComputerDomainName();
}

// ---- Settings and expiry ----------------------------------------------------------------

class LogonSettingsTest : public LogonStore {};

TEST_F(LogonSettingsTest, AuthenticationFlagsFromTheServersSettings) {
  // With no live settings, reading leaves only the internal-login bit and insecure AD
  // authentication off.
  ReadAuthenticationSettings();
  EXPECT_EQ(GetAuthenticationFlags(), kAuthAllowInternal);  // AllowInternalLogin defaults to 1
  EXPECT_EQ(GetInsecureADAuthentication(), 0);
  SetLiveSetting(kAllowGuestLoginSetting, "1");
  SetLiveSetting(kAllowADTokenLoginSetting, "1");
  SetLiveSetting(kAllowADUserLoginSetting, "0");
  SetLiveSetting(kAllowADUPLoginSetting, "7");
  SetLiveSetting(kAllowInternalLoginSetting, "0");
  SetLiveSetting(kInsecureADAuthenticationSetting, "1");
  // The settings are read only by ReadAuthenticationSettings, so the changed values take effect at
  // this second call.
  ReadAuthenticationSettings();
  // Three bits are expected for the three logon settings left nonzero, so the 7 of AllowADUPLogin
  // is taken as on rather than refused.
  EXPECT_EQ(GetAuthenticationFlags(), 1u | 2u | 8u);
  EXPECT_EQ(GetInsecureADAuthentication(), 1);
}

// The age is the signed number after the first lowercase 'a' of the rules: "r2a7a9" gives 7, "A30"
// and the digitless "ax" give 0, "a-4" keeps its sign, and an overflowing value clamps to
// INT32_MAX.
TEST_F(LogonSettingsTest, MaxAgeIsTheNumberAfterTheFirstLowerCaseA) {
  struct Case {
    const char* rules;  // null: no rules setting
    int32_t age;
  };
  const Case cases[] = {
      {nullptr, 0}, {"r3", 0}, {"a30", 30}, {"r2a7a9", 7}, {"A30", 0}, {"a-4", -4},
      {"a99999999999", INT32_MAX}, {"ax", 0},
  };
  for (const Case& c : cases) {
    // The cases run in order, so the null case means "no setting" only because it comes first;
    // each later case overwrites the value.
    if (c.rules) SetLiveSetting(kPWRulesPath, c.rules);
    EXPECT_EQ(GetPasswordMaxAge(), c.age) << (c.rules ? c.rules : "(none)");
  }
}

// A password expires only once it is older than the maximum age. With a1, one day old is still
// good and two days old has expired. A date of 0 or a missing date never expires, and NeverExpires
// overrides the rule.
TEST_F(LogonSettingsTest, ExpiryInSixtyFourBitsWithTheSignedDate) {
  const int64_t today = kMidnight + 86400;  // the boundary at or after 10:00
  struct Case {
    const char* id;
    const char* rules;
    int64_t date;        // Passwords\Date; -1: missing
    // 1 sets Passwords\NeverExpires for the user.
    int neverExpires;
    bool expired;
  };
  const Case cases[] = {
      {"no age in the rules", "r3", today - 400 * 86400, 0, false},
      {"age 0", "a0", today - 400 * 86400, 0, false},
      {"one day, two days old", "a1", today - 2 * 86400, 0, true},
      {"one day, exactly at the limit", "a1", today - 86400, 0, false},
      {"a30, 31 days before the boundary", "a30", today - 31 * 86400, 0, true},
      {"a30, but never expires", "a30", today - 31 * 86400, 1, false},
      {"date 0 never expires", "a1", 0, 0, false},
      {"date missing", "a1", -1, 0, false},
      {"24856 days does not wrap", "a24856", 1, 0, false},
      {"date 0x80000000 lies before 1970", "a30", 0x80000000LL, 0, true},
  };
  // 24856 days times 86400 is 2147558400, beyond INT32_MAX, so the a24856 case passes only if the
  // limit is computed in 64 bits.
  for (const Case& c : cases) {
    SetLiveSetting(kPWRulesPath, c.rules);
    char date[16];
    // The date is written as eight hex digits of its low 32 bits, so 0x80000000 is stored as
    // "80000000", which the expiry rule must read as a signed, negative date.
    std::snprintf(date, sizeof date, "%08X", static_cast<uint32_t>(c.date));
    // A missing date is stored as an empty value rather than left unset.
    ASSERT_EQ(SetUserSettingCreate(kUnboundedSettings, "expbob", "Live", "Torvane", "Passwords\\Date", c.date < 0 ? "" : date), 0);
    ASSERT_EQ(SetUserSettingCreate(kUnboundedSettings, "expbob", "Live", "Torvane", "Passwords\\NeverExpires",
                                   c.neverExpires ? "1" : "0"),
              0);
    EXPECT_EQ(PasswordHasExpired("expbob"), c.expired) << c.id;
  }
}

}  // namespace
