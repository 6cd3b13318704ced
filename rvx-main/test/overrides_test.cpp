// Environment overrides and the two callbacks the gateway calls, on the application's own state.

#include "rvx.h"

#include "rvx/ServerConfig.h"

#include "BusyPort.h"
#include "LogCapture.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The server object as the configuration writer renders it, followed by a device that has "port"
// and "hostName" members of its own.
std::string writerText(const std::string& hostName, int port, bool acceptAny, bool noneSecure)
{
    // Renders a flag as a JSON literal, so the expected texts spell booleans exactly as the input
    // does.
    auto text = [](bool b) { return b ? "true" : "false"; };
    // The override tests compare whole texts, so layout, indentation and member order here must
    // match the input exactly. hostName is passed already quoted, so cases can supply escaped
    // forms such as "x\"y".
    return std::string("{\n    \"server\": {\n        \"port\": ") + std::to_string(port) +
           ",\n        \"hostName\": " + hostName + ",\n        \"endpointUrlPath\": \"\",\n" +
           "        \"acceptAnyCertificate\": " + text(acceptAny) + ",\n        \"enableNoneSecureEndpoint\": " +
           text(noneSecure) + ",\n        \"receiveBufferSize\": 1048576,\n        \"sendBufferSize\": 1048576\n" +
           "    },\n    \"modbus\": {\n        \"devices\": [\n            {\n                \"unitId\": 1,\n" +
           "                \"hostName\": \"127.0.0.1\",\n                \"port\": 502\n            }\n" +
           "        ]\n    }\n}";
}

// Every override variable. Each case clears all of them first, so neither an earlier case nor the
// calling environment can add a second override.
const char* const variableNames[] = {"RVXUAS_PORT", "RVXUAS_HOST", "RVXUAS_ACCEPT_ANY_CERTIFICATE",
                                     "RVXUAS_ENABLE_NONE_SECURE_ENDPOINT"};

// name becomes the parameterised test's name suffix; expectedText is the whole text after the
// override.
struct OverrideCase {
    const char* name;
    const char* variable;
    const char* value;
    std::string fileText;
    std::string expectedText;
};

// Googletest uses this to print a failing parameter; only the assignment is shown, since the texts
// are long.
void PrintTo(const OverrideCase& c, std::ostream* os)
{
    *os << c.variable << "=" << c.value;
}

// Parses the file text as a read of the file would, then applies the environment.
HVK::rvx::UaServerConfig applyEnvironment(const OverrideCase& c, std::string& text)
{
    for (const char* name : variableNames)
        ::unsetenv(name);
    ::setenv(c.variable, c.value, 1);
    // A fresh record per call, so values from an earlier case cannot carry over.
    HVK::rvx::ServerConfig sc;
    // A parse error would leave the record at its defaults and make the later comparisons
    // meaningless, so the input text is checked here.
    EXPECT_EQ(sc.Parse(c.fileText), "");
    text = c.fileText;
    // The same call edits both the record and the text. The tests compare the text here and the
    // record in RecordTakesTheValuesTheTextGets.
    readEnvironmentVariables(sc.uaConfig, text);
    return sc.uaConfig;
}

class EnvironmentOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(EnvironmentOverride, EditsTheServerMemberOfTheText)
{
    std::string text;
    applyEnvironment(GetParam(), text);
    EXPECT_EQ(text, GetParam().expectedText);
    HVK::rvx::ServerConfig reread;
    // The edited text must still parse, so an edit never leaves text the reader refuses, for
    // example after escaping a host name.
    EXPECT_EQ(reread.Parse(text), "") << text;
}

// Empty host, port 4840 and both flags false: the base most cases start from.
const std::string plain = writerText("\"\"", 4840, false, false);

// The writer's text without the server object's member `key`, whose line is the first one to hold it.
std::string withoutServerMember(const std::string& text, const std::string& key)
{
    // A device line's 16-space indent also ends in 8 spaces, so the search would match device
    // members too. It relies on the server object coming first, as in writerText.
    const size_t begin = text.find("        \"" + key + "\": ");
    // Cuts from the start of the matched indentation to just past that line's newline, dropping
    // the whole line.
    return text.substr(0, begin) + text.substr(text.find('\n', begin) + 1);
}

// The device holds the values the server object would have had in the writer's form.
const std::string deviceLikeServer =
    "{\n    \"server\": {\n        \"endpointUrlPath\": \"\"\n    },\n    \"modbus\": {\n        \"devices\": [\n"
    "            {\n                \"port\": 4840,\n                \"hostName\": \"\",\n"
    "                \"acceptAnyCertificate\": false,\n                \"unitId\": 1\n            }\n"
    "        ]\n    }\n}";

// The devices come first, with the member the server object holds.
const std::string serverLast =
    "{\n    \"modbus\": {\n        \"devices\": [\n            {\n                \"port\": 4840,\n"
    "                \"unitId\": 1\n            }\n        ]\n    },\n    \"server\": {\n"
    "        \"port\": 4840,\n        \"endpointUrlPath\": \"\"\n    }\n}";

// Worked cases: " 4841x" gives 4841 (leading blank skipped, trailing letters ignored).
// 99999999999, 65536, 0, -4841, letters and the empty string leave the text as it was, as does a
// port equal to the current one. Booleans read "TRUE" as true and "yes", "1" or "False" as false;
// an empty value changes nothing. The host a"b\c is written escaped as "a\"b\\c".
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentOverride,
    ::testing::Values(
        OverrideCase{"Port", "RVXUAS_PORT", "4841", plain, writerText("\"\"", 4841, false, false)},
        OverrideCase{"PortAfterBlankBeforeLetter", "RVXUAS_PORT", " 4841x", plain,
                     writerText("\"\"", 4841, false, false)},
        OverrideCase{"PortBeyondIntIsIgnored", "RVXUAS_PORT", "99999999999", plain, plain},
        OverrideCase{"PortBeyond65535IsIgnored", "RVXUAS_PORT", "65536", plain, plain},
        OverrideCase{"PortLargest", "RVXUAS_PORT", "65535", plain, writerText("\"\"", 65535, false, false)},
        OverrideCase{"PortZero", "RVXUAS_PORT", "0", plain, plain},
        OverrideCase{"PortNegative", "RVXUAS_PORT", "-4841", plain, plain},
        OverrideCase{"PortLetters", "RVXUAS_PORT", "port", plain, plain},
        OverrideCase{"PortEmpty", "RVXUAS_PORT", "", plain, plain},
        OverrideCase{"PortEqual", "RVXUAS_PORT", "4840", plain, plain},
        OverrideCase{"Host", "RVXUAS_HOST", "gw-7", plain, writerText("\"gw-7\"", 4840, false, false)},
        OverrideCase{"HostEqual", "RVXUAS_HOST", "gw-7", writerText("\"gw-7\"", 4840, false, false),
                     writerText("\"gw-7\"", 4840, false, false)},
        OverrideCase{"HostWithQuoteAndBackslashIsEscaped", "RVXUAS_HOST", "a\"b\\c", plain,
                     writerText("\"a\\\"b\\\\c\"", 4840, false, false)},
        OverrideCase{"HostReplacesAnEscapedOne", "RVXUAS_HOST", "gw", writerText("\"x\\\"y\"", 4840, false, false),
                     writerText("\"gw\"", 4840, false, false)},
        OverrideCase{"AcceptAnyTrueInCapitals", "RVXUAS_ACCEPT_ANY_CERTIFICATE", "TRUE", plain,
                     writerText("\"\"", 4840, true, false)},
        OverrideCase{"AcceptAnyYesIsFalse", "RVXUAS_ACCEPT_ANY_CERTIFICATE", "yes", plain, plain},
        OverrideCase{"AcceptAnyOneClearsTrue", "RVXUAS_ACCEPT_ANY_CERTIFICATE", "1",
                     writerText("\"\"", 4840, true, false), plain},
        OverrideCase{"NoneSecureTrue", "RVXUAS_ENABLE_NONE_SECURE_ENDPOINT", "true", plain,
                     writerText("\"\"", 4840, false, true)},
        OverrideCase{"NoneSecureFalseClearsTrue", "RVXUAS_ENABLE_NONE_SECURE_ENDPOINT", "False",
                     writerText("\"\"", 4840, false, true), plain},
        OverrideCase{"NoneSecureEmpty", "RVXUAS_ENABLE_NONE_SECURE_ENDPOINT", "",
                     writerText("\"\"", 4840, false, true), writerText("\"\"", 4840, false, true)},
        // Only the server object's own member is edited: a device's member of the same name and
        // value stays, also when the server object lacks the member or comes last.
        OverrideCase{"PortMissingInTheServerObject", "RVXUAS_PORT", "4841", withoutServerMember(plain, "port"),
                     withoutServerMember(plain, "port")},
        OverrideCase{"PortOnlyInADevice", "RVXUAS_PORT", "4841", deviceLikeServer, deviceLikeServer},
        OverrideCase{"HostOnlyInADevice", "RVXUAS_HOST", "gw-7", deviceLikeServer, deviceLikeServer},
        OverrideCase{"AcceptAnyOnlyInADevice", "RVXUAS_ACCEPT_ANY_CERTIFICATE", "true", deviceLikeServer,
                     deviceLikeServer},
        OverrideCase{"PortOfAServerObjectAfterTheDevices", "RVXUAS_PORT", "4841", serverLast,
                     "{\n    \"modbus\": {\n        \"devices\": [\n            {\n"
                     "                \"port\": 4840,\n                \"unitId\": 1\n            }\n"
                     "        ]\n    },\n    \"server\": {\n        \"port\": 4841,\n"
                     "        \"endpointUrlPath\": \"\"\n    }\n}"},
        OverrideCase{"PortInAServerThatIsNoObject", "RVXUAS_PORT", "4841",
                     "{ \"server\": [ { \"port\": 4840, } ], \"modbus\": { \"devices\": [] } }",
                     "{ \"server\": [ { \"port\": 4840, } ], \"modbus\": { \"devices\": [] } }"}),
    [](const auto& info) { return std::string(info.param.name); });

// The record holds the unescaped host a"b while the text holds its escaped form. Re-parsing that
// text yields a"b again, so record and text agree.
TEST(EnvironmentOverride, RecordTakesTheValuesTheTextGets)
{
    const OverrideCase port{"", "RVXUAS_PORT", " 4841x", plain, ""};
    std::string text;
    EXPECT_EQ(applyEnvironment(port, text).portNumber, 4841);
    const OverrideCase host{"", "RVXUAS_HOST", "a\"b", plain, ""};
    EXPECT_EQ(applyEnvironment(host, text).hostName, "a\"b");
    HVK::rvx::ServerConfig reread;
    // text was overwritten by each applyEnvironment call, so this parses the host case's text.
    ASSERT_EQ(reread.Parse(text), "");
    EXPECT_EQ(reread.uaConfig.hostName, "a\"b");
    // Mixed case still counts as true.
    const OverrideCase accept{"", "RVXUAS_ACCEPT_ANY_CERTIFICATE", "tRuE", plain, ""};
    EXPECT_TRUE(applyEnvironment(accept, text).acceptAnyCertificate);
}

TEST(EnvironmentOverride, MemberInAnotherFormUpdatesOnlyTheRecord)
{
    std::string fileText = plain;
    // Replaces the 12 characters of "port": 4840 with the 11-character form that has no blank
    // after the colon.
    fileText.replace(fileText.find("\"port\": 4840"), 12, "\"port\":4840");
    const OverrideCase c{"", "RVXUAS_PORT", "4841", fileText, ""};
    std::string text;
    EXPECT_EQ(applyEnvironment(c, text).portNumber, 4841);
    // The override edits only the writer's own form, so this text stays as it was while the record
    // still takes 4841.
    EXPECT_EQ(text, fileText);
}

TEST(ConfigurationRead, KeepsTheTextAndServerSettingsButNoDevices)
{
    TempFolder folder;
    boost::filesystem::create_directories("data");
    const std::string fileText = writerText("\"plant-7\"", 4855, false, true);
    writeTestFile("./data/config.json", fileText);
    HVK::rvx::ServerConfig sc;
    std::string text;
    // Reads twice into one record: the second read must replace, not add to, the values of the
    // first.
    for (int read = 0; read < 2; ++read) {
        ASSERT_EQ(readServerConfiguration(sc, text), "");
        EXPECT_EQ(text, fileText);
        EXPECT_EQ(sc.uaConfig.portNumber, 4855);
        EXPECT_EQ(sc.uaConfig.hostName, "plant-7");
        EXPECT_TRUE(sc.uaConfig.enableNoneSecureEndpoint);
        // Capacity 0, not just size 0: the reader keeps no device storage at all in the record.
        EXPECT_EQ(sc.modbusConfig.devices.capacity(), 0u);
    }
}

// A member the file lacks keeps the value an override gave it, so the override changes nothing
// in the next life and is not announced again.
TEST(ConfigurationRead, OverriddenPortOfAFileWithoutPortStaysForTheNextRead)
{
    TempFolder folder;
    boost::filesystem::create_directories("data");
    const std::string fileText = withoutServerMember(plain, "port");
    writeTestFile("./data/config.json", fileText);
    for (const char* name : variableNames)
        ::unsetenv(name);
    ::setenv("RVXUAS_PORT", "4841", 1);
    HVK::rvx::ServerConfig sc;
    std::string text;
    // The file has no port, so the record takes the default, which the override then turns into
    // 4841.
    ASSERT_EQ(readServerConfiguration(sc, text), "");
    readEnvironmentVariables(sc.uaConfig, text);
    EXPECT_EQ(sc.uaConfig.portNumber, 4841);
    // With no port member in the file, the read leaves 4841 in place, and text reverts to the
    // unedited file text.
    ASSERT_EQ(readServerConfiguration(sc, text), "");
    EXPECT_EQ(sc.uaConfig.portNumber, 4841);
    EXPECT_EQ(text, fileText);
    ::unsetenv("RVXUAS_PORT");
}

// A file is read as it is; each key the reader passes over is named in one warning line.
TEST(ConfigurationRead, KeysReadAsAbsentAreWarnedOfOneLineEach)
{
    TempFolder folder;
    boost::filesystem::create_directories("data");
    // "Server" is skipped as a near miss of "server", and 48112.0 is skipped for its fraction. So
    // the port stays at the default 4840, while hostName is still read.
    const std::string fileText = R"({"Server": {"port": 4999}, "server": {"port": 48112.0, "hostName": "gw"}})";
    writeTestFile("./data/config.json", fileText);
    LogCapture log;
    HVK::rvx::ServerConfig sc;
    std::string text;
    ASSERT_EQ(readServerConfiguration(sc, text), "");
    EXPECT_EQ(text, fileText);
    EXPECT_EQ(sc.uaConfig.portNumber, 4840);
    EXPECT_EQ(sc.uaConfig.hostName, "gw");
    const std::string prefix = "Configuration file ./data/config.json: ";
    const std::string suffix = "; it is read as if the key were absent.\n";
    // One line per skipped key, in the order the reader meets them, each with the same file prefix
    // and closing phrase.
    EXPECT_EQ(log.text(), prefix + R"(the root object: "Server" differs from "server" only in case)" + suffix + prefix +
                              R"(server: "port" holds a number with a fraction or an exponent, not an unsigned )"
                              R"(integer)" +
                              suffix);
}

TEST(ConfigurationChange, AcceptedTextIsStoredAndEndsTheLife)
{
    RestartState state;
    const std::string text = "{ }";
    // The third argument is the port the running server listens on, used to judge whether the
    // upload's port is free.
    EXPECT_EQ(applyNewConfiguration(state, text, 4840), "");
    EXPECT_EQ(state.newConfiguration, text);
    EXPECT_TRUE(state.restartFlag);
    // An accepted upload sets only restartFlag; restartCalledFlag is left for scheduleRestart.
    EXPECT_FALSE(state.restartCalledFlag);
}

TEST(ConfigurationChange, RejectedTextIsAnsweredAndChangesNothing)
{
    RestartState state;
    state.newConfiguration = "earlier";
    // An empty text, a non-JSON text and an array root all get the same answer.
    for (const std::string text : {"", "not json", "[1, 2]"})
        EXPECT_EQ(applyNewConfiguration(state, text, 4840), "Failed to parse configuration string") << text;
    EXPECT_EQ(state.newConfiguration, "earlier");
    EXPECT_FALSE(state.restartFlag);
}

// An upload runs as sent or is refused, naming why; the port the running server listens on itself
// is no other process's.
TEST(ConfigurationChange, TextThatWouldNotRunAsSentIsRefusedNamingWhy)
{
    RestartState state;
    state.newConfiguration = "earlier";
    EXPECT_EQ(applyNewConfiguration(state, R"({"server": {"port": 48112.0}})", 4840),
              R"(Failed to parse configuration settings, error: [server: "port" holds a number with a fraction or )"
              R"(an exponent, not an unsigned integer])");
    EXPECT_EQ(applyNewConfiguration(state, R"({"Server": {"port": 48112}})", 4840),
              R"(Failed to parse configuration settings, error: [the root object: "Server" differs from "server" )"
              R"(only in case])");
    // Holds a port open for the test's lifetime, so an upload naming it must be refused.
    BusyPort busy;
    const std::string onBusyPort = R"({"server": {"port": )" + std::to_string(busy.port()) + "}}";
    EXPECT_EQ(applyNewConfiguration(state, onBusyPort, 4840),
              "The server cannot listen on port " + std::to_string(busy.port()) + ": another process listens on it.");
    EXPECT_EQ(state.newConfiguration, "earlier");
    EXPECT_FALSE(state.restartFlag);

    // The same busy port is accepted when it is the running server's own, since that server will
    // release it on restart.
    EXPECT_EQ(applyNewConfiguration(state, onBusyPort, busy.port()), "");
    EXPECT_EQ(state.newConfiguration, onBusyPort);
    EXPECT_TRUE(state.restartFlag);
}

// An uploaded life runs under the environment's overrides as a life from the file does, so the
// upload is judged on the port the override gives it: a busy port the override replaces is no
// hindrance, and a busy override port is refused, naming the variable.
TEST(ConfigurationChange, UploadIsJudgedOnThePortItsLifeListensOn)
{
    BusyPort busy;
    // A second busy port, so the text's port and the override's port can be told apart in the
    // messages.
    BusyPort busyOverride;
    const std::string onBusyPort = writerText("\"gw\"", busy.port(), false, true);
    ::setenv("RVXUAS_PORT", std::to_string(busyOverride.port()).c_str(), 1);
    RestartState state;
    EXPECT_EQ(applyNewConfiguration(state, onBusyPort, 4840),
              "The server cannot listen on port " + std::to_string(busyOverride.port()) +
                  " (set by environment variable RVXUAS_PORT): another process listens on it.");
    EXPECT_FALSE(state.restartFlag);
    // The running server listens on the override's port itself.
    EXPECT_EQ(applyNewConfiguration(state, onBusyPort, busyOverride.port()), "");
    EXPECT_EQ(state.newConfiguration, onBusyPort);
    // The stored record keeps the text's own port, not the override's.
    EXPECT_EQ(state.newConfigurationServer.portNumber, busy.port());
    // A member in another form is not edited: the life listens on the text's own port.
    std::string otherForm = onBusyPort;
    // Replaces the 8 characters of "port": plus blank with the 7-character form without the blank,
    // so the override no longer applies to the text.
    otherForm.replace(otherForm.find("\"port\": "), 8, "\"port\":");
    EXPECT_EQ(applyNewConfiguration(state, otherForm, busyOverride.port()),
              "The server cannot listen on port " + std::to_string(busy.port()) + ": another process listens on it.");
    ::unsetenv("RVXUAS_PORT");
}

struct DelayCase {
    unsigned int requested;
    int64_t expectedMs;
};

void PrintTo(const DelayCase& c, std::ostream* os)
{
    *os << c.requested << " ms";
}

class RestartDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(RestartDelay, DueTimeIsNowPlusTheLimitedDelay)
{
    RestartState state;
    const auto before = std::chrono::steady_clock::now();
    // Sets restartCalledFlag and restartTime but leaves restartFlag unset, unlike an accepted
    // upload.
    scheduleRestart(state, GetParam().requested);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_TRUE(state.restartCalledFlag);
    EXPECT_FALSE(state.restartFlag);
    ASSERT_TRUE(state.restartTime.has_value());
    const std::chrono::milliseconds expected(GetParam().expectedMs);
    // The due time is bracketed between the clock readings taken before and after the call, plus
    // the expected delay.
    EXPECT_GE(*state.restartTime, before + expected);
    EXPECT_LE(*state.restartTime, after + expected);
}

// A request of 0 becomes 1000 ms, and requests above 10000 are capped at 10000; 1, 5000 and 10000
// are kept as given.
INSTANTIATE_TEST_SUITE_P(Delays, RestartDelay,
                         ::testing::Values(DelayCase{0, 1000}, DelayCase{1, 1}, DelayCase{5000, 5000},
                                           DelayCase{10000, 10000}, DelayCase{10001, 10000},
                                           DelayCase{60000, 10000}),
                         [](const auto& info) { return "Requested" + std::to_string(info.param.requested); });

TEST(RestartDelay, LaterCallReplacesTheDueTime)
{
    RestartState state;
    scheduleRestart(state, 10000);
    scheduleRestart(state, 1);
    ASSERT_TRUE(state.restartTime.has_value());
    // The later, shorter request wins even though it falls due earlier: the due time is replaced,
    // not kept at the later of the two.
    EXPECT_LE(*state.restartTime, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
}

}  // namespace
