// The configuration file on disk: the default file, loading, saving and the failures of each.

#include "ChildCheck.h"
#include "FormatError.h"
#include "rvx/ServerConfig.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

using namespace HVK::rvx;
namespace fs = boost::filesystem;

namespace {

// The default configuration file, byte for byte: four blanks per level, no newline at the end.
const char* const defaultFile = R"({
    "server": {
        "port": 4840,
        "hostName": "",
        "endpointUrlPath": "",
        "acceptAnyCertificate": false,
        "enableNoneSecureEndpoint": false,
        "receiveBufferSize": 1048576,
        "sendBufferSize": 1048576
    },
    "modbus": {
        "devices": [
            {
                "unitId": 1,
                "name": "Modbus Device",
                "browseName": "",
                "description": "",
                "type": "TCP",
                "hostName": "127.0.0.1",
                "port": 502,
                "serialMode": "RS232",
                "serialDeviceName": "/dev/ttyS0",
                "serialBaudRate": 9600,
                "serialDataBits": 8,
                "serialParity": "N",
                "serialStopBits": 1,
                "inputCoils": {
                    "name": "Input Coils",
                    "browseName": "inputCoils",
                    "variables": [
                        {
                            "name": "IC1",
                            "dataType": "Boolean",
                            "offset": 0,
                            "index": 0,
                            "arrayLength": -1
                        }
                    ]
                },
                "outputCoils": {
                    "name": "Output Coils",
                    "browseName": "outputCoils",
                    "variables": [
                        {
                            "name": "OC1",
                            "dataType": "Boolean",
                            "offset": 0,
                            "index": 0,
                            "arrayLength": -1
                        }
                    ]
                },
                "inputRegisters": {
                    "name": "Input Registers",
                    "browseName": "inputRegisters",
                    "variables": [
                        {
                            "name": "IR1",
                            "dataType": "UInt16",
                            "offset": 0,
                            "index": 0,
                            "arrayLength": -1,
                            "swapBytes": false
                        }
                    ]
                },
                "holdingRegisters": {
                    "name": "Holding Register",
                    "browseName": "holdingResisters",
                    "variables": [
                        {
                            "name": "HR1",
                            "dataType": "UInt16",
                            "offset": 0,
                            "index": 0,
                            "arrayLength": -1,
                            "swapBytes": false
                        }
                    ]
                }
            }
        ]
    }
})";

// Each test works in a folder of its own, removed afterwards.
class ConfigFile : public testing::Test {
protected:
    // SetUp gives each test a fresh folder under the system temp directory; unique_path replaces
    // every % with a random hex digit, so repeated or parallel runs do not share files, and the
    // folder exists before any test writes into it.
    void SetUp() override
    {
        folder = fs::temp_directory_path() / fs::unique_path("rvx-config-%%%%-%%%%-%%%%");
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        // The error_code overload of remove_all reports a failed removal through this variable
        // instead of throwing, so a leftover file cannot make teardown itself fail.
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Joins a name under the test's folder; a name may hold subfolders such as "a/b/config.json",
    // which are not created here.
    std::string path(const std::string& name) const { return (folder / name).string(); }

    // Reads the whole file in binary mode, so "\r\n" and embedded NUL bytes come back unchanged; a
    // file that cannot be opened yields an empty string, because the iterator starts at end of
    // stream.
    static std::string read(const std::string& fileName)
    {
        std::ifstream file(fileName, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next line reads it; an open failure is silent.
    static void write(const std::string& fileName, const std::string& content)
    {
        std::ofstream(fileName, std::ios::binary) << content;
    }

    // Set in SetUp and used by every test, by path() and by runUnprivileged.
    fs::path folder;
};

}  // namespace

// An empty returned string means success; the written file must match defaultFile exactly,
// including indentation and the missing final newline.
TEST_F(ConfigFile, DefaultFileIsTheWritersRendering)
{
    const std::string fileName = path("default.json");
    ServerConfig sc;
    EXPECT_EQ(sc.CreateDefaultConfigFile(fileName), "");
    EXPECT_EQ(read(fileName), defaultFile);
}

TEST_F(ConfigFile, DefaultFileGoesIntoAMissingFolderAndLeavesTheRecordAlone)
{
    // Neither "a" nor "b" exists yet, so CreateDefaultConfigFile has to create both parent
    // folders.
    const std::string fileName = path("a/b/config.json");
    ServerConfig sc;
    sc.uaConfig.portNumber = 1;
    EXPECT_EQ(sc.CreateDefaultConfigFile(fileName), "");
    EXPECT_EQ(read(fileName), defaultFile);
    // Writing the default file must not touch the record: the port set just above stays 1, and no
    // devices or text appear.
    EXPECT_EQ(sc.uaConfig.portNumber, 1);
    EXPECT_TRUE(sc.modbusConfig.devices.empty());
    EXPECT_EQ(sc.configurationJsonString, "");
}

TEST_F(ConfigFile, MissingFileIsCreatedAndLoaded)
{
    const std::string fileName = path("data/config.json");
    ServerConfig sc;
    // Capture starts before the call so the "creating" notice is caught; GetCapturedStdout ends
    // the capture and returns it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sc.loadFromFile(fileName), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ServerConfig: configuration file " + fileName + " does not exist, creating.\n");
    EXPECT_EQ(read(fileName), defaultFile);
    EXPECT_EQ(sc.configurationJsonString, defaultFile);
    EXPECT_EQ(sc.uaConfig.portNumber, 4840);
    ASSERT_EQ(sc.modbusConfig.devices.size(), 1u);
    const ModbusDeviceConfig& d = sc.modbusConfig.devices[0];
    EXPECT_EQ(d.name, "Modbus Device");
    // The file's browseName is "", and the loaded device carries its name instead.
    EXPECT_EQ(d.browseName, "Modbus Device");
    // The file's "holdingRegisters" group is loaded into outputRegisters, with its name and
    // browseName kept verbatim.
    EXPECT_EQ(d.outputRegisters.name, "Holding Register");
    EXPECT_EQ(d.outputRegisters.browseName, "holdingResisters");
    // One expected variable per group; the references bind to members of d and stay valid while sc
    // lives.
    const struct {
        const ModbusRegisters& group;
        const char* name;
        OpcUaType dataType;
    } groups[] = {{d.inputCoils, "IC1", OpcUaType::Boolean},
                  {d.outputCoils, "OC1", OpcUaType::Boolean},
                  {d.inputRegisters, "IR1", OpcUaType::UInt16},
                  {d.outputRegisters, "HR1", OpcUaType::UInt16}};
    for (const auto& g : groups) {
        // ASSERT leaves the whole test, so a group without exactly one variable is never indexed;
        // the streamed name tells which group failed.
        ASSERT_EQ(g.group.variables.size(), 1u) << g.name;
        EXPECT_EQ(g.group.variables[0].name, g.name);
        EXPECT_EQ(g.group.variables[0].dataType, g.dataType);
        EXPECT_EQ(g.group.variables[0].offset, 0);
        // "index": 0 in the file is taken as the entry's index.
        EXPECT_EQ(g.group.variables[0].index, 0);
    }
}

// What a save cut short leaves is refused like a blank text, and the record keeps its last text.
TEST_F(ConfigFile, EmptyFileIsRefusedLikeABlankOne)
{
    const std::string good = path("good.json");
    // "{}" is a known good text, loaded first so the test can check that a failed load keeps it.
    write(good, "{}");
    // An empty file and a single blank must both be refused with the same parse message.
    for (const char* text : {"", " "}) {
        const std::string fileName = path("empty.json");
        write(fileName, text);
        ServerConfig sc;
        // A fresh record on each pass, so the first pass's state cannot leak into the second.
        ASSERT_EQ(sc.loadFromFile(good), "");
        // The stderr output is captured only to keep it out of the test log; its content is not
        // checked.
        testing::internal::CaptureStderr();
        EXPECT_EQ(sc.loadFromFile(fileName), "Failed to parse configuration string") << "'" << text << "'";
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(sc.configurationJsonString, "{}");
        EXPECT_TRUE(sc.modbusConfig.devices.empty());
    }
}

// With no clear() between loads, the second load appends: entries 0 and 1 come from the first pass
// and 2 and 3 from the second, each pair with unitIds 1 and 2.
TEST_F(ConfigFile, LoadingTwiceWithoutClearDoublesTheDevices)
{
    const std::string fileName = path("config.json");
    write(fileName, R"({"modbus": {"devices": [{"unitId": 1, "name": "A"}, {"unitId": 2, "name": "B"}]}})");
    ServerConfig sc;
    EXPECT_EQ(sc.loadFromFile(fileName), "");
    EXPECT_EQ(sc.loadFromFile(fileName), "");
    ASSERT_EQ(sc.modbusConfig.devices.size(), 4u);
    EXPECT_EQ(sc.modbusConfig.devices[2].unitId, 1);
    EXPECT_EQ(sc.modbusConfig.devices[3].unitId, 2);
}

TEST_F(ConfigFile, TextThatIsNoJsonKeepsThePreviousText)
{
    const std::string good = path("good.json");
    const std::string bad = path("bad.json");
    write(good, "{}");
    write(bad, "port = 4840");
    ServerConfig sc;
    EXPECT_EQ(sc.loadFromFile(good), "");
    testing::internal::CaptureStderr();
    // "port = 4840" is not JSON, so parsing fails before the held text is replaced.
    EXPECT_EQ(sc.loadFromFile(bad), "Failed to parse configuration string");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sc.configurationJsonString, "{}");
}

TEST_F(ConfigFile, InvalidFormatInTheFileIsReported)
{
    const std::string fileName = path("config.json");
    // The only content is a variable whose indexFormat is "{:s}", a format string the loader
    // rejects.
    write(fileName, R"({"modbus": {"devices": [{"inputCoils": {"variables": [{"indexFormat": "{:s}"}]}}]}})");
    ServerConfig sc;
    testing::internal::CaptureStderr();
    // The error text embeds whatever fmtRejection gives for "{:s}", in brackets; no device
    // survives the failed load.
    EXPECT_EQ(sc.loadFromFile(fileName), "Failed to parse configuration settings, error: [" + fmtRejection("{:s}") + "]");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sc.modbusConfig.devices.empty());
}

TEST_F(ConfigFile, UnreadableFileIsReportedAndNotReplaced)
{
    const std::string fileName = path("locked.json");
    write(fileName, "{}");
    runUnprivileged(folder, [&] {
        // With all permissions gone the file exists but cannot be opened, so the loader must
        // report the open failure and must not take the file as missing and overwrite it.
        fs::permissions(fileName, fs::no_perms);
        ServerConfig sc;
        testing::internal::CaptureStderr();
        EXPECT_EQ(sc.loadFromFile(fileName), "Failed to open configuration file " + fileName);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ServerConfig: Failed to open configuration file " + fileName + "\n");
        // Restoring owner read and write lets read() confirm the content is still "{}" and lets
        // TearDown remove the file.
        fs::permissions(fileName, fs::owner_read | fs::owner_write);
        EXPECT_EQ(read(fileName), "{}");
    });
}

TEST_F(ConfigFile, FolderInPlaceOfTheFileIsReportedWithoutCrashing)
{
    const std::string fileName = path("config.json");
    // A folder stands at the file's path, so the loader prints the "creating" notice, cannot write
    // the default over the folder, and then reports the failed open.
    fs::create_directories(fileName);
    ServerConfig sc;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(sc.loadFromFile(fileName), "Failed to open configuration file " + fileName);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ServerConfig: Failed to open configuration file " + fileName + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ServerConfig: configuration file " + fileName + " does not exist, creating.\n");
    // The folder must still be there after the failed load.
    EXPECT_TRUE(fs::is_directory(fileName));
}

TEST_F(ConfigFile, DefaultFileThatCannotBeWrittenShowsAsTheFailingRead)
{
    const std::string blocker = path("blocker");
    write(blocker, "x");
    // The parent "blocker" is a regular file, so no folder can be made for config.json; the failed
    // default write shows up only as the open failure of the read that follows.
    const std::string fileName = blocker + "/config.json";
    ServerConfig sc;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(sc.loadFromFile(fileName), "Failed to open configuration file " + fileName);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

TEST_F(ConfigFile, LoadConfigStringReadsEveryByte)
{
    const std::string fileName = path("bytes.json");
    // The explicit length keeps the bytes after the embedded NUL, which the pointer-only
    // constructor would cut off at the NUL.
    const std::string content("{\"a\":\r\n\"\xC3\xBC\"}\n\0tail", 16);
    write(fileName, content);
    std::string config = "old";
    ServerConfig sc;
    // The string is replaced by the file's bytes, not appended to "old".
    EXPECT_EQ(sc.loadConfigStringFromFile(fileName, config), "");
    EXPECT_EQ(config, content);

    config = "kept";
    testing::internal::CaptureStderr();
    EXPECT_EQ(sc.loadConfigStringFromFile(path("missing.json"), config),
              "Failed to open configuration file " + path("missing.json"));
    testing::internal::GetCapturedStderr();
    // On a failed open the output string keeps its previous value.
    EXPECT_EQ(config, "kept");
}

TEST_F(ConfigFile, SaveWritesTheHeldTextAsItIs)
{
    const std::string fileName = path("saved.json");
    ServerConfig sc;
    sc.modbusConfig.devices.emplace_back();
    // The text is nonempty, so saveToFile writes it as it is, without the device added above.
    sc.configurationJsonString = "{ }";
    EXPECT_EQ(sc.saveToFile(fileName), "");
    EXPECT_EQ(read(fileName), "{ }");
}

TEST_F(ConfigFile, SaveRendersARecordWithoutText)
{
    // The "new" subfolder does not exist, so saving has to create it.
    const std::string fileName = path("new/saved.json");
    ServerConfig sc;
    EXPECT_EQ(sc.saveToFile(fileName), "");
    // With no held text, saveToFile renders the record into configurationJsonString and writes
    // that text.
    EXPECT_FALSE(sc.configurationJsonString.empty());
    EXPECT_EQ(read(fileName), sc.configurationJsonString);

    ServerConfig reread;
    EXPECT_EQ(reread.loadFromFile(fileName), "");
    // The rendered text loads back without error and gives an empty device list, like the saved
    // record.
    EXPECT_TRUE(reread.modbusConfig.devices.empty());
}

TEST_F(ConfigFile, SaveReportsAFileThatCannotBeOpened)
{
    ServerConfig sc;
    sc.configurationJsonString = "{}";
    // Opening the folder itself for writing fails; the message ends with the system's description
    // of the open error.
    EXPECT_EQ(sc.saveToFile(folder.string()),
              "Failed to open file " + folder.string() + " for writing, error: Is a directory");
}

// Without a fixture: no files are involved.
TEST(ConfigClear, ResetsThePortAndRemovesTheDevicesOnly)
{
    ServerConfig sc;
    ASSERT_EQ(sc.Parse(R"({"server": {"port": 4841, "hostName": "gw", "endpointUrlPath": "p",
                          "acceptAnyCertificate": true, "receiveBufferSize": 8193},
                          "modbus": {"devices": [{}]}})"),
              "");
    const std::string text = sc.configurationJsonString;
    sc.clear();
    // clear() resets the port to 4840 and removes the devices, while the host name, path,
    // certificate flag, buffer size, name and held text keep their values.
    EXPECT_EQ(sc.uaConfig.portNumber, 4840);
    EXPECT_TRUE(sc.modbusConfig.devices.empty());
    EXPECT_EQ(sc.uaConfig.hostName, "gw");
    EXPECT_EQ(sc.uaConfig.path, "p");
    EXPECT_TRUE(sc.uaConfig.acceptAnyCertificate);
    EXPECT_EQ(sc.uaConfig.receiveBufferSize, 8193u);
    EXPECT_EQ(sc.uaConfig.name, "Modbus");
    EXPECT_EQ(sc.configurationJsonString, text);
}
