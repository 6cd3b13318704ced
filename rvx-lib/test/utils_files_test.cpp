// The file and folder helpers of Utils: existence, reading, saving, listing and path texts.

#include "ChildCheck.h"
#include "LogCapture.h"
#include "TempFolder.h"
#include "rvx/Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace HVK::Utils;

// Only a regular file counts as existing, reached directly or through a link that resolves.
// Folders, dangling links, link loops, a path below a file, an overlong name, the empty name and a
// device node all give false, and none of them throws.
TEST(UtilsFiles, FileExistsOnlyForRegularFiles)
{
    TempFolder temp;
    writeTestFile("file.txt", "x");
    fs::create_directory("folder");
    // A symlink target is resolved from the link's own folder, so link-to-file ends at file.txt
    // beside it.
    fs::create_symlink("file.txt", "link-to-file");
    fs::create_symlink("missing.txt", "dangling-link");
    // loop-a and loop-b point at each other, so resolving either fails with too many link levels
    // instead of reaching a file.
    fs::create_symlink("loop-b", "loop-a");
    fs::create_symlink("loop-a", "loop-b");
    struct Case {
        std::string name;
        bool exists;
    } cases[] = {
        {"file.txt", true},
        {"./file.txt", true},
        {"link-to-file", true},
        {"folder", false},
        {"missing.txt", false},
        {"dangling-link", false},
        {"loop-a", false},
        {"file.txt/below-a-file", false},
        {std::string(300, 'n'), false},  // name too long: an error, not an exception
        {"", false},
        {"/dev/null", false},
    };
    // Streaming the name into each expectation tells which case failed, since every case runs on
    // this one line.
    for (const auto& c : cases)
        EXPECT_EQ(fileExists(c.name), c.exists) << c.name;
}

// With no permissions on closed, looking up a name inside it is denied, so fileExists gives false
// even though the file is there.
TEST(UtilsFiles, FileExistsBelowAFolderThatMayNotBeSearched)
{
    TempFolder temp;
    runUnprivileged(temp.path(), [] {
        fs::create_directory("closed");
        writeTestFile("closed/file.txt", "x");
        fs::permissions("closed", fs::no_perms);
        EXPECT_FALSE(fileExists("closed/file.txt"));
        // Permissions are given back before the lambda ends, since nothing inside closed could be
        // removed afterwards without them.
        fs::permissions("closed", fs::owner_all);
    });
}

// deleteFile returns an empty text on success and a message on failure. Deleting a link removes
// only the link, and an empty folder is removed like a file. A folder with contents makes it throw
// std::runtime_error and keeps what it holds.
TEST(UtilsFiles, DeleteFile)
{
    TempFolder temp;
    writeTestFile("file.txt", "x");
    fs::create_directory("empty");
    fs::create_directory("full");
    writeTestFile("full/file.txt", "x");
    fs::create_symlink("file.txt", "link");

    // The failure message quotes the name in square brackets.
    EXPECT_EQ(deleteFile("missing.txt"), "Failed to delete file [missing.txt].");
    EXPECT_EQ(deleteFile("link"), "");
    EXPECT_TRUE(fileExists("file.txt")) << "the link's target stays";
    EXPECT_EQ(deleteFile("file.txt"), "");
    EXPECT_FALSE(fs::exists("file.txt"));
    EXPECT_EQ(deleteFile("empty"), "");
    EXPECT_FALSE(fs::exists("empty"));
    EXPECT_THROW(deleteFile("full"), std::runtime_error);
    EXPECT_TRUE(fileExists("full/file.txt"));
}

// The result is the byte count plus one for the appended NUL: "abc" gives 4 and "abc\0", and an
// empty file gives 1. A name that cannot be read gives -1 and leaves the target string untouched.
TEST(UtilsFiles, ReadFileToStringAppendsOneNul)
{
    TempFolder temp;
    writeTestFile("abc.txt", "abc");
    writeTestFile("empty.txt", "");
    // NUL, CR LF and 0xff show that reading neither stops at an embedded zero nor translates line
    // ends.
    writeTestFile("binary.bin", std::string("a\0\r\n\xff", 5));
    fs::create_directory("folder");
    struct Case {
        std::string name;
        std::int32_t result;
        std::string content;
    } cases[] = {
        {"abc.txt", 4, std::string("abc\0", 4)},
        {"empty.txt", 1, std::string("\0", 1)},
        {"binary.bin", 6, std::string("a\0\r\n\xff\0", 6)},
        {"missing.txt", -1, "old content"},
        {"folder", -1, "old content"},
    };
    for (const auto& c : cases) {
        // The target is refilled on each pass so that a failed read can be seen keeping it instead
        // of clearing it.
        std::string content = "old content";
        EXPECT_EQ(readFileToString(c.name, content), c.result) << c.name;
        EXPECT_EQ(content, c.content) << c.name;
    }
}

// saveStringToFile makes the missing folders data and data/sub itself. An empty string gives a
// zero-length file, and a name with no folder part is saved in the working folder.
TEST(UtilsFiles, SaveStringToFileCreatesMissingFolders)
{
    TempFolder temp;
    EXPECT_EQ(saveStringToFile("{}", "./data/sub/config.json"), "");
    EXPECT_EQ(readTestFile("./data/sub/config.json"), "{}");
    EXPECT_EQ(saveStringToFile("", "./data/empty.txt"), "");
    EXPECT_TRUE(fileExists("./data/empty.txt"));
    // fileExists alone would not show that nothing was written, so the size is checked as well.
    EXPECT_EQ(fs::file_size("./data/empty.txt"), 0u);
    EXPECT_EQ(saveStringToFile("no folder part", "plain.txt"), "");
    EXPECT_EQ(readTestFile("plain.txt"), "no folder part");
}

// The first content is longer than the second, so a save that overwrote without cutting the file
// would leave an old tail behind the six new bytes.
TEST(UtilsFiles, SaveStringToFileReplacesTheWholeFileByteForByte)
{
    TempFolder temp;
    const std::string bytes("a\0b\r\n\xfe", 6);
    ASSERT_EQ(saveStringToFile("a much longer first content", "file.bin"), "");
    EXPECT_EQ(saveStringToFile(bytes, "file.bin"), "");
    EXPECT_EQ(readTestFile("file.bin"), bytes);
}

TEST(UtilsFiles, SaveStringToFileFailures)
{
    TempFolder temp;
    writeTestFile("blocker", "a file where a folder should be");
    fs::create_directory("folder");

    // blocker is a regular file, so the folder blocker/sub cannot be made below it.
    const std::string blocked = saveStringToFile("x", "blocker/sub/file.txt");
    // rfind from position 0 only tests that the message starts with this text, since the system's
    // error text follows it.
    EXPECT_EQ(blocked.rfind("Failed to write to file blocker/sub/file.txt, error: ", 0), 0u) << blocked;
    // A folder in the file's place is refused at open, with the system's reason appended.
    EXPECT_EQ(saveStringToFile("x", "folder"), "Failed to open file folder for writing, error: Is a directory");
    // A full disk is a failure, not a silently truncated file.
    EXPECT_EQ(saveStringToFile(std::string(1 << 16, 'x'), "/dev/full"),
              "Failed to write to file /dev/full, error: No space left on device");
}

TEST(UtilsFiles, BytesRoundTrip)
{
    TempFolder temp;
    // Values run from 255 down to 0, so each byte value appears once and no byte equals its own
    // index.
    std::vector<std::uint8_t> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(255 - i);
    EXPECT_EQ(saveBytesToFile(bytes, "./data/pki/own/key.der"), "");
    // read starts with three bytes, showing that readBytesFromFile replaces the vector instead of
    // appending to it.
    std::vector<std::uint8_t> read{1, 2, 3};
    EXPECT_EQ(readBytesFromFile("./data/pki/own/key.der", read), "");
    EXPECT_EQ(read, bytes);

    // An empty vector round-trips to an empty file and back to an empty vector.
    EXPECT_EQ(saveBytesToFile({}, "empty.bin"), "");
    EXPECT_EQ(readBytesFromFile("empty.bin", read), "");
    EXPECT_TRUE(read.empty());
}

TEST(UtilsFiles, SaveBytesToFileFailures)
{
    TempFolder temp;
    writeTestFile("blocker", "x");
    fs::create_directory("folder");
    const std::string blocked = saveBytesToFile({1}, "blocker/sub/file.bin");
    EXPECT_NE(blocked, "");
    // Only the blocked folder path is required in the message; its exact wording is not fixed
    // here.
    EXPECT_NE(blocked.find("blocker/sub"), std::string::npos) << blocked;
    EXPECT_EQ(saveBytesToFile({1}, "folder"), "Failed to open file folder for writing, error: Is a directory");
    EXPECT_EQ(saveBytesToFile(std::vector<std::uint8_t>(1 << 16), "/dev/full"),
              "Failed to write to file /dev/full, error: No space left on device");
}

TEST(UtilsFiles, ReadBytesFromAMissingFileClearsTheContent)
{
    TempFolder temp;
    fs::create_directory("folder");
    std::vector<std::uint8_t> content{1, 2, 3};
    // Unlike readFileToString, a failed open here clears the target instead of keeping it.
    EXPECT_EQ(readBytesFromFile("missing.bin", content), "Failed to open file missing.bin.");
    EXPECT_TRUE(content.empty());
    content = {1};
    EXPECT_EQ(readBytesFromFile("folder", content), "Failed to open file folder.");
    EXPECT_TRUE(content.empty());
}

// A file that gives fewer bytes than its measured size (a kernel attribute, measured at a page; a
// disk that fails in the middle of the read) is a failed read: its bytes are not padded with zeros.
TEST(UtilsFiles, ReadBytesThatStopShortOfTheMeasuredSizeFail)
{
    const std::string attribute = "/sys/devices/system/cpu/online";
    std::ifstream in(attribute, std::ios::binary | std::ios::ate);
    // Opened at its end with ios::ate, tellg gives the size the file reports. When it cannot be
    // opened, -1 makes the check below skip the test.
    const std::streamoff measured = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    const std::string text = readTestFile(attribute);
    // If the reported size is not larger than the bytes actually read, a short read cannot happen
    // on this machine, so the test is skipped instead of passing without checking anything.
    if (measured <= static_cast<std::streamoff>(text.size()))
        GTEST_SKIP() << attribute << " measures no more than it holds here";
    std::vector<std::uint8_t> content{1, 2, 3};
    EXPECT_EQ(readBytesFromFile(attribute, content), "Failed to read from file " + attribute + ".");
    EXPECT_TRUE(content.empty());
}

// readFileLines appends after what the vector holds and splits only at '\n', keeping a '\r'. A
// final newline adds no empty last line, but "\n" alone adds one empty line. A missing file gives
// a message and leaves the vector as it was.
TEST(UtilsFiles, ReadFileLinesAppends)
{
    TempFolder temp;
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb", {"x", "a\r", "b"}},
        {"a\n\nb\n", {"x", "a", "", "b"}},
        {"", {"x"}},
        {"\n", {"x", ""}},
    };
    for (const auto& c : cases) {
        writeTestFile("lines.txt", c.bytes);
        std::vector<std::string> lines{"x"};
        EXPECT_EQ(readFileLines("lines.txt", lines), "");
        EXPECT_EQ(lines, c.lines) << c.bytes;
    }
    std::vector<std::string> lines{"x"};
    EXPECT_EQ(readFileLines("missing.txt", lines), "Failed to open file missing.txt.");
    EXPECT_EQ(lines, std::vector<std::string>{"x"});
}

// Files whose end cannot be sought are read to their end all the same.
TEST(UtilsFiles, ReadFileLinesOfAPipeAndOfAProcFile)
{
    TempFolder temp;
    // Opening a named pipe for reading blocks until a writer opens it, so the writer runs on its
    // own thread while the read waits.
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    std::thread writer([] { writeTestFile("pipe", "first\nsecond\n"); });
    std::vector<std::string> lines;
    EXPECT_EQ(readFileLines("pipe", lines), "");
    writer.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));

    lines.clear();
    // Files under /proc report a size of zero yet hold text, and the first line of
    // /proc/self/status starts with "Name:".
    EXPECT_EQ(readFileLines("/proc/self/status", lines), "");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("Name:", 0), 0u) << lines.front();
}

TEST(UtilsFiles, CopyFileIfDoesNotExistCopiesOnce)
{
    TempFolder temp;
    writeTestFile("default.json", "default");
    // The pattern "%l %v" makes each captured line read as level then message, which is what the
    // expected texts compare.
    LogCapture log("%l %v");
    copyFileIfDoesNotExist("default.json", "./data/conf/config.json");
    EXPECT_EQ(readTestFile("./data/conf/config.json"), "default");
    EXPECT_EQ(log.text(),
              "info Created folder ./data/conf.\n"
              "info Copied default file default.json to ./data/conf/config.json.\n");

    // The default changes after the first copy to show that an existing target is never
    // overwritten.
    writeTestFile("default.json", "changed default");
    copyFileIfDoesNotExist("default.json", "./data/conf/config.json");
    EXPECT_EQ(readTestFile("./data/conf/config.json"), "default");
    copyFileIfDoesNotExist("default.json", "./data/conf");  // a folder counts as existing
    // The log is unchanged, so neither later call logged anything.
    EXPECT_EQ(log.text(),
              "info Created folder ./data/conf.\n"
              "info Copied default file default.json to ./data/conf/config.json.\n");
}

TEST(UtilsFiles, CopyFileIfDoesNotExistLogsFailures)
{
    TempFolder temp;
    LogCapture log("%l %v");
    copyFileIfDoesNotExist("missing.json", "target.json");
    EXPECT_FALSE(fs::exists("target.json"));
    const std::string lines = log.text();
    // Only the prefix is fixed, because the system's error text follows the opening bracket.
    EXPECT_EQ(lines.rfind("error Utils::copyFileIfDoesNotExist: failed to check if file [target.json] exists, or "
                          "copy default file [missing.json], error: [",
                          0),
              0u)
        << lines;
}

// getFilesInFolder lists the direct entries of a folder, namely files, links and subfolders, each
// with the folder in front, without descending. It replaces the vector's old content. A missing
// name or a regular file gives success with an empty list.
TEST(UtilsFiles, GetFilesInFolder)
{
    TempFolder temp;
    fs::create_directories("dir/sub");
    writeTestFile("dir/a.txt", "");
    fs::create_symlink("a.txt", "dir/link");
    writeTestFile("file.txt", "");

    // A trailing slash gives the same entries with no doubled slash.
    for (const std::string folder : {"dir", "dir/"}) {
        std::vector<std::string> result{"stale"};
        EXPECT_EQ(getFilesInFolder(folder, result), "");
        // The listing order is not fixed, so the result is sorted before comparing.
        std::sort(result.begin(), result.end());
        EXPECT_EQ(result, (std::vector<std::string>{"dir/a.txt", "dir/link", "dir/sub"})) << folder;
    }
    for (const std::string notAFolder : {"missing", "file.txt"}) {
        std::vector<std::string> result{"stale"};
        EXPECT_EQ(getFilesInFolder(notAFolder, result), "");
        EXPECT_TRUE(result.empty()) << notAFolder;
    }
}

// combinePath joins with one '/', drops a trailing '/' of the first part and strips leading
// slashes of the second. From a leading double backslash only one backslash goes, so "\\\\b" gives
// "a/\\b". An empty or "/" second part returns the first unchanged, and an empty first part
// returns the second without its slash.
TEST(UtilsFiles, CombinePath)
{
    struct Case {
        const char* path1;
        const char* path2;
        const char* result;
    } cases[] = {
        {"./data", "pki", "./data/pki"},
        {"./data/", "/pki", "./data/pki"},
        {"./data", "/pki", "./data/pki"},
        {"a", "//b", "a/b"},
        {"a", "\\b", "a/b"},
        {"a", "\\\\b", "a/\\b"},
        {"a", "b\\c", "a/b\\c"},
        {"a", "", "a"},
        {"a", "/", "a"},
        {"", "b", "b"},
        {"", "/b", "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(combinePath(c.path1, c.path2), c.result) << c.path1 << " + " << c.path2;
}

// Only the text after the last dot of the file name itself is replaced, so "./data.d/config" just
// gains ".json" and "archive.tar.gz" becomes "archive.tar.zip". A leading dot on the new extension
// is optional, and an empty one removes the old extension together with its dot.
TEST(UtilsFiles, ChangeFileExtension)
{
    struct Case {
        const char* fileName;
        const char* newExtension;
        const char* result;
    } cases[] = {
        {"config.json", "txt", "config.txt"},
        {"config.json", ".txt", "config.txt"},
        {"config", "txt", "config.txt"},
        {"config", ".txt", "config.txt"},
        {"./data/config", "json", "./data/config.json"},
        {"./data.d/config", "json", "./data.d/config.json"},
        {"archive.tar.gz", "zip", "archive.tar.zip"},
        {"a.json.json", "txt", "a.json.txt"},
        {"config.json", "", "config"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(changeFileExtension(c.fileName, c.newExtension), c.result) << c.fileName << " " << c.newExtension;
}
