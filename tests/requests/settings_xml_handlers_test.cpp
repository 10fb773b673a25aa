// Tests of the settings-file, schema and server-list XML handlers over a
// socket pair with the real store in a temporary home: the schema directory
// listing, schema files, env.xml and settings files whole, the configure
// right of 6647, the applications and roots it takes and its refresh of the
// logon methods, environment descriptions (kept readable in env.xml), and
// server lists as XML.
#include "requests/settings_xml_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_model.h"
#include "config/server_lists.h"
#include "config/settings_api.h"
#include "config/settings_exchange.h"
#include "foundation/result_codes.h"
#include "platform/atomic_file.h"
#include "requests/config_handlers.h"
#include "requests/config_request_fixture.h"
#include "requests/run_handler.h"
#include "sessions/logon_settings.h"

namespace {

// The flag bit watched in GetAuthenticationFlags: set once the settings are read, and clear after
// AllowInternalLogin 0 takes effect.
constexpr uint32_t kInternalLogonBit = 16;

// A settings text of application `app` as a client sends it: one STRING
// setting Colour.
std::string SettingsText(const std::string& app, const std::string& colour) {
  // The Colour value is followed by a line feed before its closing tag.
  // SetEnvAppXmlNeedsTheConfigureRight expects the stored value to equal colour exactly, so that
  // line feed is not kept. The root must be the application's name, because 6647 answers 2 for any
  // other root.
  return "<?xml version=\"1.0\"?>\n<" + app + ">\n<PERMISSIONS>\n</PERMISSIONS>\n<CONFIGURATION>\n"
         "<Colour type=\"STRING\">" + colour + "\n</Colour>\n</CONFIGURATION>\n</" + app + ">";
}

// getline drops the final empty piece, so text ending in a line feed yields no empty last line:
// "a.1\nb.2\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SettingsXmlHandlersTest : public ConfigRequestFixture {
 protected:
  // Schema files live in schemas/ under the temporary home. Touch writes a minimal body, since
  // only the names matter to the listing.
  std::string SchemaDir() const { return home.File("schemas/"); }
  void Touch(const std::string& name) const { WriteWholeFile(SchemaDir() + name, "<xs/>"); }

  // The text of a "0 and text" reply (fails the test for any other shape).
  static std::string ReplyText(const TestBytes& reply) {
    // Checks only that the first word is 0. The length word in bytes 4 to 7 is skipped, and the
    // last byte, the text's NUL, is dropped. For example, a reply of 0, 5, "a.1\n", NUL gives
    // "a.1\n".
    if (reply.size() < 8 || reply[0] != 0 || reply[1] != 0 || reply[2] != 0 || reply[3] != 0) {
      ADD_FAILURE() << "not a text reply";
      return {};
    }
    return std::string(reply.begin() + 8, reply.end() - 1);
  }
};

// ---- 6644 ---------------------------------------------------------------------------

TEST_F(SettingsXmlHandlersTest, SchemaListHoldsRegularFilesEndingInXsdOnly) {
  // An empty listing is still code 0 with an empty text.
  EXPECT_EQ(CodeText(""), Run(IPGetSchemaList));  // no schema file yet
  Touch("a.1.xsd");
  Touch("b.2.xsd");
  Touch("C.3.XSD");                      // not ".xsd" exactly: 6643 could not open it
  Touch("a.1.xsd.tmpQ7zR2k");            // an atomic writer's temporary file
  Touch("ctl\x01name.xsd");              // a control byte would corrupt the list
  Touch("line\nfeed.xsd");
  Touch("notes.txt");
  // Only a.1, b.2 and the symlink to a regular file qualify. The directory, the dangling link, the
  // upper-case extension, the temporary name, the names with control bytes and notes.txt are left
  // out. The listed names drop ".xsd".
  std::filesystem::create_directory(SchemaDir() + "x.xsd");
  ASSERT_EQ(0, ::symlink((SchemaDir() + "b.2.xsd").c_str(), (SchemaDir() + "link.4.xsd").c_str()));
  ASSERT_EQ(0, ::symlink((SchemaDir() + "nowhere").c_str(), (SchemaDir() + "dangling.5.xsd").c_str()));

  // Sorted, because the order of a directory listing is not fixed.
  const std::string text = ReplyText(Run(IPGetSchemaList));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());  // every name is followed by a line feed, the last too
  std::vector<std::string> names = Lines(text);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"a.1", "b.2", "link.4"}), names);
}

TEST_F(SettingsXmlHandlersTest, SchemaListStopsAfterTheNamePassingTheLimit) {
  // Each name is 193 n's plus a three-digit number from 100 to 299. Every line is therefore 196
  // bytes plus a line feed, 197 in all, and all 200 names differ.
  const std::string stem(196, 'n');  // each line: 196 bytes and "\n"
  std::set<std::string> made;
  for (int i = 0; i < 200; ++i) {
    std::string name = stem.substr(0, 193) + std::to_string(100 + i);
    made.insert(name);
    Touch(name + ".xsd");
  }
  const std::string text = BuildSchemaList(SchemaDir());
  const size_t line = stem.size() + 1;
  // The list takes whole lines until its size passes kSchemaListLimit, including the line that
  // crosses it. With a limit of 1,000, 1000 / 197 = 5, so six lines make 1,182 bytes.
  EXPECT_EQ((kSchemaListLimit / line + 1) * line, text.size());
  std::set<std::string> listed;
  for (const std::string& n : Lines(text)) {
    EXPECT_TRUE(made.count(n)) << n;
    listed.insert(n);
  }
  // The count of distinct listed names equals the line count, so no name appears twice.
  EXPECT_EQ(kSchemaListLimit / line + 1, listed.size());
}

// ---- 6653, 6643, 6642 ----------------------------------------------------------------

TEST_F(SettingsXmlHandlersTest, SchemaFilesStoredByAdminsAndFetchedByAnyone) {
  CallAs("bob");
  // Storing needs the administration right: bob gets 49 and no file appears, while alice may
  // store.
  EXPECT_EQ(Code(49), Run(IPSetApplicationSchema, TestRequest().String("App").String("1").String("<s/>")));
  EXPECT_FALSE(std::filesystem::exists(SchemaDir() + "app.1.xsd"));
  CallAs("alice");
  EXPECT_EQ(Code(0), Run(IPSetApplicationSchema, TestRequest().String("App").String("1").String("<s/>")));
  // For an allowed caller, an empty application name or an absent schema text is 2.
  EXPECT_EQ(Code(2), Run(IPSetApplicationSchema, TestRequest().String("").String("1").String("<s/>")));
  EXPECT_EQ(Code(2), Run(IPSetApplicationSchema, TestRequest().String("App").String("1").String(nullptr)));
  CallAs("dave");
  // The file is saved under the lower-case name app.1.xsd, so dave's fetch as "APP" finds it. A
  // missing version is 21 and an absent version 2, and the listing shows the lower-case name too.
  EXPECT_EQ(CodeText("<s/>"), Run(IPGetApplicationSchema, TestRequest().String("APP").String("1")));
  EXPECT_EQ(Code(21), Run(IPGetApplicationSchema, TestRequest().String("App").String("2")));
  EXPECT_EQ(Code(2), Run(IPGetApplicationSchema, TestRequest().String("App").String(nullptr)));
  EXPECT_EQ(CodeText("app.1\n"), Run(IPGetSchemaList));
}

TEST_F(SettingsXmlHandlersTest, SchemaVersionAddsAMissingApplication) {
  CallAs("bob");
  // bob's refusal adds nothing. An unknown environment is 17. For Live, the missing application is
  // made, its SchemaVersion reads "3", and env.xml gains an empty <New/> element.
  EXPECT_EQ(Code(49), Run(IPSetApplicationSchemaVersion, TestRequest().String("Live").String("New").String("3")));
  EXPECT_EQ(nullptr, FindApplication(FindEnvironment("Live"), "New"));
  CallAs("alice");
  EXPECT_EQ(Code(17), Run(IPSetApplicationSchemaVersion, TestRequest().String("Nowhere").String("New").String("3")));
  EXPECT_EQ(Code(0), Run(IPSetApplicationSchemaVersion, TestRequest().String("Live").String("New").String("3")));
  std::optional<std::string> version;
  EXPECT_EQ(0, GetSettingString("Live", "New", "SchemaVersion", 0, 0, version));
  EXPECT_EQ(std::optional<std::string>("3"), version);
  EXPECT_NE(std::string::npos, EnvXml().find("<New/>"));
}

// ---- 6645, 6646 ------------------------------------------------------------------------

TEST_F(SettingsXmlHandlersTest, WholeFilesByName) {
  CallAs("dave");
  // 6645 returns env.xml exactly as it is on disk.
  EXPECT_EQ(CodeText(EnvXml()), Run(IPGetMasterEnvXML));
  // A settings file the store does not hold is served by its name.
  WriteWholeFile(home.File("envs/other_loose.xml"), "<Loose/>");
  // The file name is the environment and the application in lower case joined by "_". Other and
  // Loose therefore reach other_loose.xml, and LIVE with Torvane reaches live_torvane.xml.
  EXPECT_EQ(CodeText("<Loose/>"), Run(IPGetEnvAppXML, TestRequest().String("Other").String("Loose")));
  EXPECT_EQ(CodeText(ReadWholeFile(home.File("envs/live_torvane.xml"))),
            Run(IPGetEnvAppXML, TestRequest().String("LIVE").String("Torvane")));
  // A missing file is 21 and an absent environment 2. Once env.xml is removed, 6645 is 21 as well.
  EXPECT_EQ(Code(21), Run(IPGetEnvAppXML, TestRequest().String("Live").String("None")));
  EXPECT_EQ(Code(2), Run(IPGetEnvAppXML, TestRequest().String(nullptr).String("Torvane")));
  std::filesystem::remove(home.File("env.xml"));
  EXPECT_EQ(Code(21), Run(IPGetMasterEnvXML));
}

// ---- 6647 --------------------------------------------------------------------------------

TEST_F(SettingsXmlHandlersTest, SetEnvAppXmlNeedsTheConfigureRight) {
  // Each case names its own application in Test, and its text carries the case description as
  // Colour. A success therefore shows as that exact value and nothing else.
  ASSERT_EQ(0, AddEnvironment("Test"));
  for (const char* app : {"Any", "Plus", "Minus", "Zero", "Word", "Bare", "Other"})
    ASSERT_EQ(0, AddApplicationToEnvironment("Test", app));
  struct Case {
    const char* what;
    const char* caller;
    const char* app;
    int32_t code;
  } cases[] = {
      {"admin", "alice", "Any", 0},
      {"AllowConfiguration 1", "bob", "Plus", 0},
      {"AllowConfiguration -1", "bob", "Minus", 0},
      {"AllowConfiguration 0", "bob", "Zero", 49},
      {"a value that is not a number", "bob", "Word", 49},
      {"no AllowConfiguration", "bob", "Bare", 49},
      {"no subsection at all", "bob", "Other", 49},
      {"level 0x200 reads Live, which grants", "carol", "Plus", 0},
      {"level 0x200 reads Live only, which lacks it", "carol", "Zero", 49},
      {"no settings of its own", "dave", "Plus", 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigRequestFixture::CallAs(c.caller);
    EXPECT_EQ(Code(c.code),
              Run(IPSetEnvAppXML, TestRequest().String("Test").String(c.app).String(SettingsText(c.app, c.what))));
    std::optional<std::string> colour;
    GetSettingString("Test", c.app, "Colour", 0, 0, colour);
    // A success must store the case's colour, and a refusal must leave Colour different from it.
    EXPECT_EQ(c.code == 0, colour == std::optional<std::string>(c.what));
  }
  // With no caller at all, 6647 is refused with 49, even for Plus, which let bob write.
  CallAs(nullptr);
  EXPECT_EQ(Code(49), Run(IPSetEnvAppXML, TestRequest().String("Test").String("Plus").String(SettingsText("Plus", "x"))));
}

TEST_F(SettingsXmlHandlersTest, IllFormedSettingsLeaveTheOldOnes) {
  ASSERT_EQ(0, SetSettingString("Live", "Torvane", "Colour", "red"));
  const TestBytes before = Run(IPGetApp, TestRequest().Int(1).Int(0).String("Live").String("Torvane"));
  const std::string file = ReadWholeFile(home.File("envs/live_torvane.xml"));
  // The ill-formed text answers 20 and leaves both the IPGetApp reply and the file byte for byte
  // as they were.
  EXPECT_EQ(Code(20), Run(IPSetEnvAppXML, TestRequest().String("Live").String("Torvane").String("<App><CONFIGURATION>")));
  EXPECT_EQ(before, Run(IPGetApp, TestRequest().Int(1).Int(0).String("Live").String("Torvane")));
  EXPECT_EQ(file, ReadWholeFile(home.File("envs/live_torvane.xml")));
  // An absent text is 2, and an unknown environment 17.
  EXPECT_EQ(Code(2), Run(IPSetEnvAppXML, TestRequest().String("Live").String("Torvane").String(nullptr)));
  EXPECT_EQ(Code(17), Run(IPSetEnvAppXML, TestRequest().String("Nowhere").String("Torvane").String(SettingsText("Torvane", "x"))));
}

// 6647 replaces the settings of an application the environment holds, from a
// text whose root is that application's name: 18 for any other application
// (none is made: 6616 adds one), 2 for another root; either leaves the store,
// the files and env.xml as they were.
TEST_F(SettingsXmlHandlersTest, SetEnvAppXmlReplacesOnlyAnApplicationTheEnvironmentHolds) {
  ASSERT_EQ(0, SetSettingString("Live", "Torvane", "Colour", "red"));
  const TestBytes before = Run(IPGetApp, TestRequest().Int(1).Int(0).String("Live").String("Torvane"));
  const std::string file = ReadWholeFile(home.File("envs/live_torvane.xml"));
  const std::string envXml = EnvXml();
  // None is not in Live, so the answer is 18. Neither the application nor its file is made, and
  // IPGetApp of it is 18 too.
  EXPECT_EQ(Code(18), Run(IPSetEnvAppXML, TestRequest().String("Live").String("None").String(SettingsText("None", "x"))));
  EXPECT_EQ(nullptr, FindApplication(FindEnvironment("Live"), "None"));
  EXPECT_FALSE(std::filesystem::exists(home.File("envs/live_none.xml")));
  EXPECT_EQ(Code(18), Run(IPGetApp, TestRequest().Int(1).Int(0).String("Live").String("None")));
  // Each root differs from Torvane, even "Torvanes" with one letter more, and each is answered
  // with 2.
  for (const char* root : {"App", "None", "Torvanes", "SERVERLIST"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(Code(2), Run(IPSetEnvAppXML, TestRequest().String("Live").String("Torvane").String(SettingsText(root, "x"))));
  }
  EXPECT_EQ(before, Run(IPGetApp, TestRequest().Int(1).Int(0).String("Live").String("Torvane")));
  EXPECT_EQ(file, ReadWholeFile(home.File("envs/live_torvane.xml")));
  EXPECT_EQ(envXml, EnvXml());
  // The root compares without regard to case.
  EXPECT_EQ(Code(0), Run(IPSetEnvAppXML, TestRequest().String("Live").String("Torvane").String(SettingsText("TORVANE", "x"))));
  std::optional<std::string> colour;
  // The root in capitals was taken, so Colour now reads "x".
  EXPECT_EQ(0, GetSettingString("Live", "Torvane", "Colour", 0, 0, colour));
  EXPECT_EQ(std::optional<std::string>("x"), colour);
}

TEST_F(SettingsXmlHandlersTest, NewServerSettingsChangeTheLogonMethodsAtOnce) {
  // Loads the logon methods from the settings, so the flag starts set.
  ReadAuthenticationSettings();
  ASSERT_NE(0u, GetAuthenticationFlags() & kInternalLogonBit);
  // A single setting changed through 6619 takes effect at the next start.
  EXPECT_EQ(Code(0), Run(IPSetParamValueFromString, TestRequest().String("Live").String("Torvane")
                                                        .String("Authentication\\AllowInternalLogin").String("0")));
  // The stored setting is now 0, yet the flag stays set.
  EXPECT_NE(0u, GetAuthenticationFlags() & kInternalLogonBit);
  // The whole file through 6647, names in any case, takes effect now.
  const std::string text = ReadWholeFile(home.File("envs/live_torvane.xml"));
  // The file now holds AllowInternalLogin as 6619 stored it, 0. Sending the file back whole
  // through 6647, with the names in mixed case, clears the flag at once.
  ASSERT_NE(std::string::npos, text.find("AllowInternalLogin"));
  EXPECT_EQ(Code(0), Run(IPSetEnvAppXML, TestRequest().String("lIVE").String("torVANE").String(text)));
  EXPECT_EQ(0u, GetAuthenticationFlags() & kInternalLogonBit);
  // A text the store takes whose file cannot be written: the logon methods
  // follow the store.
  std::string back = text;
  const size_t at = back.find("AllowInternalLogin");
  ASSERT_NE(std::string::npos, at);
  // Turns the first ">0" after the setting's name into ">1".
  back.replace(back.find(">0", at), 2, ">1");
  SetAtomicWriteFailAfter(0);
  // The file write is made to fail, so 6647 answers 15. The store has still taken the text, so the
  // flag is set again.
  EXPECT_EQ(Code(15), Run(IPSetEnvAppXML, TestRequest().String("Live").String("Torvane").String(back)));
  SetAtomicWriteFailAfter(-1);
  EXPECT_NE(0u, GetAuthenticationFlags() & kInternalLogonBit);
}

// ---- 6656, 6657 ----------------------------------------------------------------------------

TEST_F(SettingsXmlHandlersTest, DescriptionSurvivesARestartAndBadBytesAreRefused) {
  CallAs("bob");
  // Rights come first: bob gets 49 even for an environment that does not exist, while alice gets
  // 17 for it.
  EXPECT_EQ(Code(49), Run(IPSetEnvDescription, TestRequest().String("Live").String("x")));
  EXPECT_EQ(Code(49), Run(IPSetEnvDescription, TestRequest().String("Nowhere").String("x")));
  CallAs("alice");
  EXPECT_EQ(Code(17), Run(IPSetEnvDescription, TestRequest().String("Nowhere").String("x")));

  // The environment name matches in any case, and "<", "&" and ">" are accepted in a description.
  EXPECT_EQ(Code(0), Run(IPSetEnvDescription, TestRequest().String("live").String("Main <&> site")));
  const std::string envXml = EnvXml();
  // A 0xFF byte and a bell control byte are both refused with 2. env.xml stays exactly as the
  // accepted description left it.
  EXPECT_EQ(Code(2), Run(IPSetEnvDescription, TestRequest().String("Live").String("bad \xFF byte")));
  EXPECT_EQ(Code(2), Run(IPSetEnvDescription, TestRequest().String("Live").String("bell \x07")));
  EXPECT_EQ(envXml, EnvXml());

  // Reading env.xml afresh brings the description back unchanged, so its markup characters survive
  // the round trip through the file.
  ASSERT_EQ(0, ReadEnvironmentsXML(home.File("env.xml").c_str(), home.path.c_str()));
  EXPECT_EQ(std::optional<std::string>("Main <&> site"), FindEnvironment("Live")->description);
  CallAs("dave");
  EXPECT_EQ(CodeText("Main <&> site"), Run(IPGetEnvDescription, TestRequest().String("LIVE")));
}

TEST_F(SettingsXmlHandlersTest, DescriptionWriteFailureIsReported) {
  const std::string envXml = EnvXml();
  SetAtomicWriteFailAfter(0);  // as a full disk would
  // The write fails with 15, and env.xml keeps its old text.
  EXPECT_EQ(Code(15), Run(IPSetEnvDescription, TestRequest().String("Live").String("new")));
  SetAtomicWriteFailAfter(-1);
  EXPECT_EQ(envXml, EnvXml());
}

// A string argument cut short is a communication failure: under the echo
// rule, the log-and-end rule and 6656's log-then-echo alike, nothing is sent.
TEST_F(SettingsXmlHandlersTest, StringCutShortGetsNoReply) {
  // The length word says 10 bytes but only "Liv" follows, so the string read fails. Where a
  // handler takes more strings, the earlier ones are sent whole, so the failure falls on the cut
  // one.
  const TestRequest cut = TestRequest().StringWithLength(10, {'L', 'i', 'v'});
  const struct {
    const char* what;
    RequestHandler handler;
    TestRequest request;
  } cases[] = {
      {"6643", IPGetApplicationSchema, TestRequest().String("App").Raw(cut.Bytes())},
      {"6646", IPGetEnvAppXML, cut},
      {"6647", IPSetEnvAppXML, TestRequest().String("Live").String("Torvane").Raw(cut.Bytes())},
      {"6656", IPGetEnvDescription, cut},
      {"6657", IPSetEnvDescription, TestRequest().String("Live").Raw(cut.Bytes())},
      {"6675", IPGetAppServerListXML, cut},
      {"6676", IPSetAppServerListXML, TestRequest().String("Live").Raw(cut.Bytes())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TestBytes{}, Run(c.handler, c.request));
  }
}

TEST_F(SettingsXmlHandlersTest, DescriptionNoneAndEmptyDiffer) {
  // No description comes back as an absent text, which differs from an empty one.
  EXPECT_EQ(CodeText(std::nullopt), Run(IPGetEnvDescription, TestRequest().String("Live")));
  EXPECT_EQ(Code(0), Run(IPSetEnvDescription, TestRequest().String("Live").String("")));
  EXPECT_EQ(CodeText(""), Run(IPGetEnvDescription, TestRequest().String("Live")));
  // Setting an absent text removes the description, and env.xml then holds no DESCRIPTION element.
  EXPECT_EQ(Code(0), Run(IPSetEnvDescription, TestRequest().String("Live").String(nullptr)));
  EXPECT_EQ(std::nullopt, FindEnvironment("Live")->description);
  EXPECT_EQ(std::string::npos, EnvXml().find("DESCRIPTION"));
  // An absent environment name is 17, the same as an unknown one.
  EXPECT_EQ(Code(17), Run(IPGetEnvDescription, TestRequest().String(nullptr)));
  EXPECT_EQ(Code(17), Run(IPGetEnvDescription, TestRequest().String("Nowhere")));
}

// ---- 6675, 6676 -----------------------------------------------------------------------------

TEST_F(SettingsXmlHandlersTest, ServerListAsXml) {
  // With the environment absent, the list for Torvane is empty. The later store with an absent
  // environment is then found under Live, so an absent name is taken as Live here.
  EXPECT_EQ(CodeText("<SERVERLIST></SERVERLIST>"),
            Run(IPGetAppServerListXML, TestRequest().String(nullptr).String("Torvane")));
  const std::string list =
      "<SERVERLIST><SERVER><HOST>h1</HOST><PORT>99</PORT><ACTIVE>1</ACTIVE><TAGS>DEFAULT</TAGS>"
      "</SERVER></SERVERLIST>";
  CallAs("bob");
  // bob is refused with 49, an application that Live lacks is 18, and an unclosed list is 20, all
  // before the good list is stored.
  EXPECT_EQ(Code(49), Run(IPSetAppServerListXML, TestRequest().String("Live").String("Torvane").String(list)));
  CallAs("alice");
  EXPECT_EQ(Code(18), Run(IPSetAppServerListXML, TestRequest().String("Live").String("None").String(list)));
  EXPECT_EQ(Code(20), Run(IPSetAppServerListXML, TestRequest().String("Live").String("Torvane").String("<SERVERLIST>")));
  EXPECT_EQ(Code(0), Run(IPSetAppServerListXML, TestRequest().String(nullptr).String("Torvane").String(list)));
  int32_t port = 0;
  // FindServer gives the host and fills port from the stored list: here h1 and 99.
  EXPECT_EQ(std::optional<std::string>("h1"), FindServer("Live", "Torvane", nullptr, port));
  EXPECT_EQ(99, port);
  // A root other than SERVERLIST: 2, and the settings, the file and the
  // cached list stay as they were.
  const TestBytes app = Run(IPGetApp, TestRequest().Int(1).Int(0).String("Live").String("Torvane"));
  const std::string file = ReadWholeFile(home.File("envs/live_torvane.xml"));
  EXPECT_EQ(Code(2), Run(IPSetAppServerListXML, TestRequest().String("Live").String("Torvane").String(
                         "<SERVERS><SERVER><HOST>h2</HOST><PORT>98</PORT><ACTIVE>1</ACTIVE><TAGS>DEFAULT</TAGS>"
                         "</SERVER></SERVERS>")));
  EXPECT_EQ(app, Run(IPGetApp, TestRequest().Int(1).Int(0).String("Live").String("Torvane")));
  EXPECT_EQ(file, ReadWholeFile(home.File("envs/live_torvane.xml")));
  EXPECT_EQ(std::optional<std::string>("h1"), FindServer("Live", "Torvane", nullptr, port));
  EXPECT_EQ(99, port);
  // 6675 serves the list that was kept, still naming h1.
  const std::string text = ReplyText(Run(IPGetAppServerListXML, TestRequest().String("Live").String("Torvane")));
  EXPECT_NE(std::string::npos, text.find("h1"));
  EXPECT_EQ(Code(17), Run(IPGetAppServerListXML, TestRequest().String("Nowhere").String("Torvane")));
  // An absent application name is 2, while an unknown environment is 17.
  EXPECT_EQ(Code(2), Run(IPGetAppServerListXML, TestRequest().String("Live").String(nullptr)));
}

}  // namespace
