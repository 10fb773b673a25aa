// The arguments of every message, in wire order, one declaration a message
// (argument_readers.h says what a rule holds): what each handler reads with
// ReadArguments, what the message table's row names, and what the
// refused-argument wire test and the protocol reference's "Refused" column
// are checked against. A new message gets its declaration here; its row
// cannot be written without one.
// Requests layer: the rules' vocabulary (argument_readers.h) and the bound of
// an environment's name (config); calls nothing.
#pragma once

#include <cstdint>

#include "config/config_model.h"
#include "requests/argument_readers.h"

// ---- The logon and session administration --------------------------------------------

// The logon's arguments are in its header; a type-7 logon's new password
// follows, read by the request reader (sessions/logons.h): a longer one than
// requests without a logon may send is answered 4.
inline constexpr MessageArguments kLogonCommandArguments = [] {
  // Built in an immediately invoked lambda, because Arguments takes only a name and a list and
  // this declaration also sets a field after construction; the lambda runs during constant
  // evaluation, as the inline constexpr variable requires.
  MessageArguments m = Arguments("LogonCommand", {NoLogonStringArg().Refused(4)});
  // Set on the local copy before it is returned, so kLogonCommandArguments holds the flag together
  // with its one no-logon string that is refused with 4.
  m.readByRequestReader = true;
  // The trailing () below invokes the lambda at once, so the constant is its returned value and
  // not the lambda.
  return m;
}();
// Its log format has one %d, filled from LogArg::kStatus; throughout this file a format with %d
// names the LogArg that fills it, and a format without one names none.
inline constexpr MessageArguments kIPLogoffOtherArguments = Arguments(
    "IPLogoffOther",
    {NoLogonStringArg().AbsentEnds().RefusedUnanswered().Logged("IPLogoffOther:Unable to get sidStr (%d)",
                                                                LogArg::kStatus)});
// The age arrives as a wire string, not as a wire integer.
inline constexpr MessageArguments kIPCloseIdleConnectionsArguments = Arguments(
    "IPCloseIdleConnections",
    {StringArg().Logged("IPCloseIdleConnections:Unable to get age from client (%d)", LogArg::kStatus)});
// All the users arrive in a single wire string.
inline constexpr MessageArguments kIPKickUsersArguments = Arguments(
    "IPKickUsers", {StringArg().Logged("IPKickUsers:Failed to get users from client (%d)", LogArg::kStatus)});
// The client ID is a wire integer; its log text has no %d, so no LogArg follows it.
inline constexpr MessageArguments kIPLogoffClientArguments =
    Arguments("IPLogoffClient", {IntArg().Logged("IPLogoffClient: Unable to get client ID to log off")});

// These three messages declare an empty list and carry no arguments after the message itself.
inline constexpr MessageArguments kIPLogoffArguments = Arguments("IPLogoff", {});
inline constexpr MessageArguments kIPGetLUSArrayXMLArguments = Arguments("IPGetLUSArrayXML", {});
inline constexpr MessageArguments kIPSanityCheckTokensArguments = Arguments("IPSanityCheckTokens", {});

// ---- Users and groups ----------------------------------------------------------------------

inline constexpr MessageArguments kIPGetUserNArguments =
    Arguments("IPGetUserN", {IntArg().Logged("IPGetUserN:Unable to get n from client"),
                             IntArg().Logged("IPGetUserN:Unable to get version wanted from client"),
                             IntArg().Logged("IPGetUserN:Unable to get timestamp from client")});
// The version comes before the time stamp, the same order as IPGetUserN's last two words but
// without its leading n.
inline constexpr MessageArguments kIPGetAllUsersArguments =
    Arguments("IPGetAllUsers", {IntArg().Logged("IPGetAllUsers:Unable to get version client wants"),
                                IntArg().Logged("IPGetALLUsers:Unable to get client time stamp")});
// An absent name is answered 2 as a refused one is.
inline constexpr MessageArguments kIPGetNamedUserArguments = Arguments(
    "IPGetNamedUser",
    {NameWithTwoWordsArg().Refused(2), IntArg().Logged("IPGetNamedUser:Unable to get version wanted from client"),
     IntArg().Logged("IPGetNamedUser:Unable to get timestamp from client (inet=%d)", LogArg::kErrno)});
// Uses LoggedWhenBroken rather than Logged, the same as IPDeleteUser below.
inline constexpr MessageArguments kIPAddUserArguments =
    Arguments("IPAddUser", {StringArg().LoggedWhenBroken("IPAddUser:Error getting user name from client")});
// One string, the same shape and log rule as IPAddUser.
inline constexpr MessageArguments kIPDeleteUserArguments =
    Arguments("IPDeleteUser", {StringArg().LoggedWhenBroken("IPDeleteUser:Error getting user name from client")});
// Built from kIPAddUserArguments under its own name, so its arguments follow that declaration; it
// has to stay below it, because an inline constexpr variable can only use constants already
// defined.
inline constexpr MessageArguments kIPAddUserNoAdminCheckArguments = Arguments("IPAddUserNoAdminCheck", kIPAddUserArguments);
// Takes its arguments from kIPDeleteUserArguments in the same way, and has to stay below it for
// the same reason.
inline constexpr MessageArguments kIPDeleteUserNoAdminCheckArguments =
    Arguments("IPDeleteUserNoAdminCheck", kIPDeleteUserArguments);
// A block's version word, size word and bytes; a version other than 1 is answered 3.
inline constexpr MessageArguments kIPUpdateUserArguments =
    Arguments("IPUpdateUser", {IntArg().Logged("IPUpdateUser:Error getting version or buffer length from client"),
                               IntArg().Logged("IPUpdateUser:Error getting version or buffer length from client"),
                               VersionedBlockArg().LoggedWhenBroken("IPUpdateUser:Failed to get user buffer from client")});
// Two strings; only the second has a log line, and the first is read with no log text at all.
inline constexpr MessageArguments kIPSetUserPasswordV2Arguments = Arguments(
    "IPSetUserPasswordV2", {StringArg(), StringArg().Logged("IPSetUserPasswordV2:Unable to get password from client")});
// Unlike IPSetUserPasswordV2, its second argument is a wire integer and not a string.
inline constexpr MessageArguments kIPSetUserPasswordArguments = Arguments(
    "IPSetUserPassword", {StringArg(), IntArg().Logged("IPSetUserPassword:Unable to get password from client")});
// The same three words in the same order as IPGetUserN: n, version wanted, timestamp.
inline constexpr MessageArguments kIPGetGroupNArguments =
    Arguments("IPGetGroupN", {IntArg().Logged("IPGetGroupN:Unable to get n from client"),
                              IntArg().Logged("IPGetGroupN:Unable to get version wanted from client"),
                              IntArg().Logged("IPGetGroupN:Unable to get timestamp from client")});
// The group counterpart of IPGetAllUsers: version first, then the time stamp.
inline constexpr MessageArguments kIPGetAllGroupsArguments =
    Arguments("IPGetAllGroups", {IntArg().Logged("IPGetAllGroups:Unable to get version client wants"),
                                 IntArg().Logged("IPGetAllGroups:Unable to get client time stamp")});
// The same rules as IPGetNamedUser, including the name refused with 2, so the two named lookups
// answer a bad name alike.
inline constexpr MessageArguments kIPGetNamedGroupArguments = Arguments(
    "IPGetNamedGroup",
    {NameWithTwoWordsArg().Refused(2), IntArg().Logged("IPGetNamedGroup:Unable to get version wanted from client"),
     IntArg().Logged("IPGetNamedGroup:Unable to get timestamp from client (inet=%d)", LogArg::kErrno)});
// One string, logged only when broken, as for IPAddUser.
inline constexpr MessageArguments kIPAddGroupArguments =
    Arguments("IPAddGroup", {StringArg().LoggedWhenBroken("IPAddGroup:Error getting user name from client")});
// The same shape as IPUpdateUser; both words share one log text, so a log line alone does not tell
// whether the version or the length failed.
inline constexpr MessageArguments kIPUpdateGroupArguments = Arguments(
    "IPUpdateGroup", {IntArg().Logged("IPUpdateGroup:Error getting version or buffer length from client"),
                      IntArg().Logged("IPUpdateGroup:Error getting version or buffer length from client"),
                      VersionedBlockArg().LoggedWhenBroken("IPUpdateGroup:Failed to get user buffer from client")});
// One string, logged only when broken, matching IPDeleteUser.
inline constexpr MessageArguments kIPDeleteGroupArguments =
    Arguments("IPDeleteGroup", {StringArg().LoggedWhenBroken("IPDeleteGroup:Error getting user name from client")});

// Counting messages carry no arguments.
inline constexpr MessageArguments kIPGetUserCountArguments = Arguments("IPGetUserCount", {});
// Carries no arguments, like IPGetUserCount.
inline constexpr MessageArguments kIPGetGroupCountArguments = Arguments("IPGetGroupCount", {});

// ---- Configuration ------------------------------------------------------------------------

inline constexpr MessageArguments kIPAddEnvironmentArguments = Arguments(
    "IPAddEnvironment",
    {StringArg().AbsentEnds().Logged("IPAddEnvironment:Error getting new environment name from client")});
// Both names are read before either failure is acted on: a refused
// environment name is answered once the application name is read.
inline constexpr char kAddAppFailure[] =
    "IPAddApplicationToEnvironment:Unable to get environment or application name from client";
// Both names log the same kAddAppFailure text, so the log does not say which of the two reads
// failed.
inline constexpr MessageArguments kIPAddApplicationToEnvironmentArguments =
    Arguments("IPAddApplicationToEnvironment", {StringArg().AbsentEnds().AfterTheRest().Logged(kAddAppFailure),
                                                StringArg().AbsentEnds().Logged(kAddAppFailure)});
// A stamp that could not be read counts as 0, and the names are read on.
inline constexpr MessageArguments kIPGetAppArguments = Arguments(
    "IPGetApp",
    {IntArg().Logged("IPGetApp:Failed to get version wanted from client"),
     IntArg().BrokenGoesOn().Logged("IPGetApp:Failed to get time stamp from client"),
     StringArg().AbsentEnds().Logged("IPGetApp:Failed to get environment name from client (%d)", LogArg::kStatus),
     StringArg().AbsentEnds().Logged("IPGetApp:Failed to get app name from client (%d)", LogArg::kStatus)});
// Any failure of the name is logged and answered as a name not found (17).
inline constexpr char kAppNameListFailure[] = "IPGetAppNameListForEnv:Unable to get environment name from client";
// A single rule carries Refused(17), RefusedGoesOn, BrokenGoesOn and the same text for Logged and
// LoggedWhenAbsent, so a failed, refused or absent name all write one identical log line.
inline constexpr MessageArguments kIPGetAppNameListForEnvArguments = Arguments(
    "IPGetAppNameListForEnv",
    {StringArg().Refused(17).RefusedGoesOn().BrokenGoesOn().Logged(kAppNameListFailure).LoggedWhenAbsent(
        kAppNameListFailure)});
// Only the application and parameter names carry AbsentEnds; the environment name and the value
// carry a log text alone.
inline constexpr MessageArguments kIPSetParamValueFromStringArguments = Arguments(
    "IPSetParamValueFromString",
    {StringArg().Logged("IPSetParamValueFromString:Failed to get env name from client"),
     StringArg().AbsentEnds().Logged("IPSetParamValueFromString:Failed to get app name from client"),
     StringArg().AbsentEnds().Logged("IPSetParamValueFromString:Failed to get param name from client"),
     StringArg().Logged("IPSetParamValueFromString:Failed to get param value from client")});
// Three words in order: the node UID, the version wanted and the timestamp.
inline constexpr MessageArguments kIPGetParamTreeNodeArguments =
    Arguments("IPGetParamTreeNode", {IntArg().Logged("IPGetParamTreeNode:Unable to get node UID from client"),
                                     IntArg().Logged("IPGetParamTreeNode:Unable to get version wanted from client"),
                                     IntArg().Logged("IPGetParamTreeNode:Unable to get timestamp from client")});
// The setting UID comes first as a wire integer, then the environment and application names, both
// with AbsentEnds.
inline constexpr MessageArguments kIPDeleteSettingArguments = Arguments(
    "IPDeleteSetting",
    {IntArg().Logged("IPDeleteSetting:Unable to get setting UID from client"),
     StringArg().AbsentEnds().Logged("IPDeleteSetting:Unable to get environment name from client"),
     StringArg().AbsentEnds().Logged("IPDeleteSetting:Unable to get application name from client")});
// Seven arguments: three strings logged with the status, then four wire integers whose log texts
// start with IPGetParamTreeNode, as written.
inline constexpr MessageArguments kIPGetParamTreeArguments = Arguments(
    "IPGetParamTree",
    {StringArg().Logged("IPGetParamTree:Error (%d) getting environment name", LogArg::kStatus),
     StringArg().Logged("IPGetParamTree:Error (%d) getting application name", LogArg::kStatus),
     StringArg().Logged("IPGetParamTree:Error (%d) getting param name", LogArg::kStatus),
     IntArg().Logged("IPGetParamTreeNode:Unable to get isPerm setting from client"),
     IntArg().Logged("IPGetParamTreeNode:Unable to get getSiblings setting from client"),
     IntArg().Logged("IPGetParamTreeNode:Unable to get version wanted from client"),
     IntArg().Logged("IPGetParamTreeNode:Unable to get timestamp from client")});
// The environment name comes before the application name; neither carries AbsentEnds.
inline constexpr MessageArguments kIPDeleteApplicationArguments =
    Arguments("IPDeleteApplication", {StringArg().Logged("IPDeleteApplication:Unable to get environment name from client"),
                                      StringArg().Logged("IPDeleteApplication:Unable to get application name from client")});
// One environment name, logged under IPDeleteEnvironment.
inline constexpr MessageArguments kIPDeleteEnvironmentArguments = Arguments(
    "IPDeleteEnvironment", {StringArg().Logged("IPDeleteEnvironment:Unable to get environment name from client")});
// The two setting handlers no message reaches. A value that cannot be held is
// read and dropped, and the request then ends unanswered.
inline constexpr MessageArguments kIPAddSettingArguments = Arguments(
    "IPAddSetting", {StringArg().AbsentEnds().Logged("IPAddSetting:Failed to get env name from client"),
                     StringArg().AbsentEnds().Logged("IPAddSetting:Failed to get app name from client"),
                     StringArg().AbsentEnds().Logged("IPAddSetting:Failed to get param name from client"),
                     IntArg().Logged("IPAddSetting:Failed getting parameter data from client"),
                     IntArg().Logged("IPAddSetting:Failed getting parameter data from client"),
                     IntArg().Logged("IPAddSetting:Failed getting parameter data from client"),
                     IntArg().Logged("IPAddSetting:Failed getting parameter data from client"),
                     SizedBlockArg()
                         .RefusedUnanswered()
                         .LoggedWhenBroken("IPAddSetting:Unable to get value data from the client")
                         .LoggedWhenRefused("IPAddSetting:Unable to allocate %d bytes for value buffer",
                                            LogArg::kBlockSize)});
// Mirrors IPSetParamValueFromString, with the same AbsentEnds on the application and parameter
// names, but the last argument is a wire integer instead of a string.
inline constexpr MessageArguments kIPIncrementParamValueArguments = Arguments(
    "IPIncrementParamValue",
    {StringArg().Logged("IPIncrementParamValue:Failed to get env name from client"),
     StringArg().AbsentEnds().Logged("IPIncrementParamValue:Failed to get app name from client"),
     StringArg().AbsentEnds().Logged("IPIncrementParamValue:Failed to get param name from client"),
     IntArg().Logged("IPIncrementParamValue:Failed to get param value from client")});

// Carries no arguments.
inline constexpr MessageArguments kIPGetEnvNameListArguments = Arguments("IPGetEnvNameList", {});

// ---- Settings files, schemas and server lists ----------------------------------------------

inline constexpr MessageArguments kIPSetApplicationSchemaVersionArguments =
    Arguments("IPSetApplicationSchemaVersion", {StringArg(), StringArg(), StringArg()});
// Two bare strings with no log rules; the same holds for the schema and XML declarations near it.
inline constexpr MessageArguments kIPGetApplicationSchemaArguments =
    Arguments("IPGetApplicationSchema", {StringArg(), StringArg()});
// Two bare strings.
inline constexpr MessageArguments kIPGetEnvAppXMLArguments = Arguments("IPGetEnvAppXML", {StringArg(), StringArg()});
// Three bare strings, one more than IPGetEnvAppXML.
inline constexpr MessageArguments kIPSetEnvAppXMLArguments =
    Arguments("IPSetEnvAppXML", {StringArg(), StringArg(), StringArg()});
// Three bare strings, the same shape as IPSetApplicationSchemaVersion.
inline constexpr MessageArguments kIPSetApplicationSchemaArguments =
    Arguments("IPSetApplicationSchema", {StringArg(), StringArg(), StringArg()});
// One environment name, logged.
inline constexpr MessageArguments kIPGetEnvDescriptionArguments = Arguments(
    "IPGetEnvDescription", {StringArg().Logged("IPGetEnvDescription:Unable to get environment name from client")});
// The environment name and then the description, each with its own log text.
inline constexpr MessageArguments kIPSetEnvDescriptionArguments =
    Arguments("IPSetEnvDescription", {StringArg().Logged("IPSetEnvDescription:Error getting environment name from client"),
                                      StringArg().Logged("IPSetEnvDescription:Error getting description from client")});
// Only the environment has a log text; the second string is bare.
inline constexpr MessageArguments kIPGetAppServerListXMLArguments = Arguments(
    "IPGetAppServerListXML", {StringArg().Logged("IPGetAppServerListXML:Error getting environment from client"), StringArg()});
// Like IPGetAppServerListXML, with a third bare string after it.
inline constexpr MessageArguments kIPSetAppServerListXMLArguments =
    Arguments("IPSetAppServerListXML",
              {StringArg().Logged("IPSetAppServerListXML:Error getting environment from client"), StringArg(), StringArg()});

// Carries no arguments.
inline constexpr MessageArguments kIPGetSchemaListArguments = Arguments("IPGetSchemaList", {});
// Carries no arguments.
inline constexpr MessageArguments kIPGetMasterEnvXMLArguments = Arguments("IPGetMasterEnvXML", {});

// ---- The caller's own user ------------------------------------------------------------------

// A refused field name is taken as absent (answered 2) and the value is read
// on; a refused value is answered 1 once the caller's record is found.
inline constexpr MessageArguments kIPSetCurUserFieldArguments = Arguments(
    "IPSetCurUserField",
    {StringArg().Refused(2).RefusedGoesOn().LoggedWhenBroken("IPSetCurUserField:Failed to get field name from client"),
     StringArg().RefusedGoesOn().LoggedWhenBroken("IPSetCurUserField:Failed to get value from client")});
// The handler acts on the read's outcome after it has found the caller's slot.
inline constexpr MessageArguments kIPGetCurUserFieldArguments =
    Arguments("IPGetCurUserField", {StringArg().Refused(2).RefusedGoesOn().BrokenGoesOn()});
// One wire integer holding the wanted-detail flags.
inline constexpr MessageArguments kIPGetCurUserDetailsArguments = Arguments(
    "IPGetCurUserDetails", {IntArg().Logged("IPGetCurUserDetails:Error getting details wanted flags from client")});
// Two wire integers that share one log text, so the log does not say which one failed.
inline constexpr MessageArguments kIPSetCurUserPasswordArguments =
    Arguments("IPSetCurUserPassword", {IntArg().Logged("IPSetCurUserPassword:Error getting password from client"),
                                       IntArg().Logged("IPSetCurUserPassword:Error getting password from client")});
// One bare string with no log rule.
inline constexpr MessageArguments kIPGetUserNameForSIDArguments = Arguments("IPGetUserNameForSID", {StringArg()});
// One bare string, the same as IPGetUserNameForSID.
inline constexpr MessageArguments kIPSetCurUserDefaultEnvArguments = Arguments("IPSetCurUserDefaultEnv", {StringArg()});
// One environment name, logged.
inline constexpr MessageArguments kIPGetCurUserDefaultLangArguments = Arguments(
    "IPGetCurUserDefaultLang", {StringArg().Logged("IPGetCurUserDefaultLang:Failed to get environment name from client")});
// The environment name first, then the language.
inline constexpr MessageArguments kIPSetCurUserDefaultLangArguments =
    Arguments("IPSetCurUserDefaultLang", {StringArg().Logged("IPSetCurUserDefaultLang:Unable to get env name"),
                                          StringArg().Logged("IPSetCurUserDefaultLang:Unable to get language")});
// Three strings in order: environment, application and field name; their log texts begin
// IPGetCurUserField as written.
inline constexpr MessageArguments kIPGetCurUserFieldExArguments =
    Arguments("IPGetCurUserFieldEx", {StringArg().Logged("IPGetCurUserField:Failed to get env name from client"),
                                      StringArg().Logged("IPGetCurUserField:Failed to get app name from client"),
                                      StringArg().Logged("IPGetCurUserField:Failed to get field name from client")});
// One SID string, logged.
inline constexpr MessageArguments kIPGetSIDEnvArguments =
    Arguments("IPGetSIDEnv", {StringArg().Logged("IPGetSIDEnv:Unable to get SID from client")});
// Bounded as an environment's name is.
inline constexpr MessageArguments kIPSetCurEnvArguments =
    Arguments("IPSetCurEnv", {StringArg()
                                  .Within(static_cast<int32_t>(kMaxEnvAppNameLength) + 1)
                                  .Logged("IPSetCurEnv:Error getting environment from client")});

// Carries no arguments.
inline constexpr MessageArguments kIPGetCurUserDefaultEnvArguments = Arguments("IPGetCurUserDefaultEnv", {});

// ---- Directory XML ----------------------------------------------------------------------------

inline constexpr MessageArguments kIPGetUserSettingsXMLArguments =
    Arguments("IPGetUserSettingsXML", {StringArg(), StringArg(), StringArg()});
// Four bare strings, one more than IPGetUserSettingsXML.
inline constexpr MessageArguments kIPSetUserSettingsXMLArguments =
    Arguments("IPSetUserSettingsXML", {StringArg(), StringArg(), StringArg(), StringArg()});
// The user name comes before the environment name.
inline constexpr MessageArguments kIPAddUserEnvArguments =
    Arguments("IPAddUserEnv", {StringArg().Logged("IPAddUserEnv:Unable to get user name from client"),
                               StringArg().Logged("IPAddUserEnv:Unable to get env name from client")});
// The same order and log pattern as IPAddUserEnv.
inline constexpr MessageArguments kIPDeleteUserEnvArguments =
    Arguments("IPDeleteUserEnv", {StringArg().Logged("IPDeleteUserEnv:Unable to get user name from client"),
                                  StringArg().Logged("IPDeleteUserEnv:Unable to get env name from client")});
// Takes its arguments from kIPAddUserEnvArguments, so it has to stay below that declaration.
inline constexpr MessageArguments kIPAddUserEnvNoAdminCheckArguments =
    Arguments("IPAddUserEnvNoAdminCheck", kIPAddUserEnvArguments);
// Takes its arguments from kIPDeleteUserEnvArguments, in the same way.
inline constexpr MessageArguments kIPDeleteUserEnvNoAdminCheckArguments =
    Arguments("IPDeleteUserEnvNoAdminCheck", kIPDeleteUserEnvArguments);
// One user name, logged.
inline constexpr MessageArguments kIPGetUserXMLArguments =
    Arguments("IPGetUserXML", {StringArg().Logged("IPGetUserXML:Error getting username")});
// Two bare strings.
inline constexpr MessageArguments kIPSetUserXMLArguments = Arguments("IPSetUserXML", {StringArg(), StringArg()});
// One bare string.
inline constexpr MessageArguments kIPSetUsersXMLArguments = Arguments("IPSetUsersXML", {StringArg()});
// The environment name first, then the application name, each logged.
inline constexpr MessageArguments kIPGetAppUsersXMLArguments =
    Arguments("IPGetAppUsersXML", {StringArg().Logged("IPGetAppUsersXML:Unable to get env name"),
                                   StringArg().Logged("IPGetAppUsersXML:Unable to get app name")});
// Five bare strings.
inline constexpr MessageArguments kIPSetUserAppSettingArguments =
    Arguments("IPSetUserAppSetting", {StringArg(), StringArg(), StringArg(), StringArg(), StringArg()});
// Shared by the two branch-XML declarations below; unlike most texts here, it has no message-name
// prefix.
inline constexpr char kClearExistingFailure[] = "Unable to get clear existing flag from client";
// Five bare strings, then the clear-existing flag as a wire integer.
inline constexpr MessageArguments kIPSetUserAppBranchXMLArguments =
    Arguments("IPSetUserAppBranchXML",
              {StringArg(), StringArg(), StringArg(), StringArg(), StringArg(), IntArg().Logged(kClearExistingFailure)});
// Four strings before the flag, one fewer than IPSetUserAppBranchXML, and it logs the same shared
// flag text.
inline constexpr MessageArguments kIPSetCurUserAppBranchXMLArguments = Arguments(
    "IPSetCurUserAppBranchXML", {StringArg(), StringArg(), StringArg(), StringArg(), IntArg().Logged(kClearExistingFailure)});
// One bare string.
inline constexpr MessageArguments kIPSetGroupsXMLArguments = Arguments("IPSetGroupsXML", {StringArg()});

// Carries no arguments.
inline constexpr MessageArguments kIPGetUsersXMLArguments = Arguments("IPGetUsersXML", {});
// Carries no arguments.
inline constexpr MessageArguments kIPGetGroupsXMLArguments = Arguments("IPGetGroupsXML", {});

// ---- The server locator ----------------------------------------------------------------------

inline constexpr MessageArguments kIPFindServerArguments =
    Arguments("IPFindServer", {NoLogonStringArg(), NoLogonStringArg(), NoLogonStringArg()});
// The reply has no status word: a refused string is answered with the absent
// string, the answer of nothing found.
inline constexpr MessageArguments kIPFindServersArguments = Arguments(
    "IPFindServers", {StringArg().RefusedAbsent(), StringArg().RefusedAbsent(), StringArg().RefusedAbsent(),
                      IntArg().Logged("IPFindServers:Error getting return multiple flag from client")});

// ---- The counters ----------------------------------------------------------------------------

inline constexpr char kIncrementDataFailure[] = "IPIncrementGreenDataValues:Unable to get data from client";
// Three wire integers share kIncrementDataFailure; only the final environment string carries both
// a Logged and an AnswerFailLogged text.
inline constexpr MessageArguments kIPIncrementGreenDataValuesArguments = Arguments(
    "IPIncrementGreenDataValues",
    {IntArg().Logged(kIncrementDataFailure), IntArg().Logged(kIncrementDataFailure), IntArg().Logged(kIncrementDataFailure),
     StringArg()
         .Logged("IPIncrementGreenDataValues:Unable to get environment from client")
         .AnswerFailLogged("IPIncrementGreenDataValues:Error sending error code to client")});
// Shared by all four integers of IPSetGreenDataValues.
inline constexpr char kSetDataFailure[] = "IPSetGreenDataValues:Unable to get data from client";
// Four integers here, one more than IPIncrementGreenDataValues; the environment string carries
// AnswerFailLogged but no Logged text.
inline constexpr MessageArguments kIPSetGreenDataValuesArguments = Arguments(
    "IPSetGreenDataValues",
    {IntArg().Logged(kSetDataFailure), IntArg().Logged(kSetDataFailure), IntArg().Logged(kSetDataFailure),
     IntArg().Logged(kSetDataFailure),
     StringArg().AnswerFailLogged("IPSetGreenDataValues:Error sending error code to client")});
// Here the environment string comes first and the version integer after it, unlike the other
// counter messages, which put their integers first.
inline constexpr MessageArguments kIPGetGreenDataValuesArguments =
    Arguments("IPGetGreenDataValues", {StringArg().AnswerFailLogged("IPGetGreenDataValues:Error sending error code to client"),
                                       IntArg().Logged("IPGetGreenDataValues:Unable to get version from client")});
// One environment string that carries only an AnswerFailLogged text.
inline constexpr MessageArguments kIPResetGreenAdHocCountsArguments = Arguments(
    "IPResetGreenAdHocCounts",
    {StringArg().AnswerFailLogged("IPResetGreenAdHocCounts:Error sending failed to get environment error to client")});

// Carries no arguments.
inline constexpr MessageArguments kIPInitGreenDataArguments = Arguments("IPInitGreenData", {});

// ---- Server information ----------------------------------------------------------------------

inline constexpr MessageArguments kIPSetPWRulesArguments = Arguments("IPSetPWRules", {StringArg()});
// Carries no arguments, like the three declarations below it.
inline constexpr MessageArguments kIPGetNewNodeIDArguments = Arguments("IPGetNewNodeID", {});
// Carries no arguments.
inline constexpr MessageArguments kIPGetServerInformationArguments = Arguments("IPGetServerInformation", {});
// Carries no arguments.
inline constexpr MessageArguments kIPGetServerVerArguments = Arguments("IPGetServerVer", {});
// Carries no arguments.
inline constexpr MessageArguments kIPGetPWRulesArguments = Arguments("IPGetPWRules", {});
