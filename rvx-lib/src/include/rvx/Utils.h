#pragma once

// The foundation helpers of HVK::Utils, on which every component reads and saves its files: files
// and folders, time, host names, memory, the "rvx" logger, texts and hashes. Operations that can
// fail report a message text, empty on success.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace HVK {
namespace Utils {

// Files and folders. A relative name resolves against the working directory; contents are exact
// bytes. Saving creates missing parent folders.

// True only for an existing regular file (links followed); any error counts as absent.
bool fileExists(const std::string& fileName);
// Removes a file, a link or an empty folder. Errors other than "nothing there" are thrown.
std::string deleteFile(const std::string& fileName);
// Content becomes the file's bytes plus one NUL; returns the file's size plus one, or -1 when the
// file cannot be opened (content is then untouched).
std::int32_t readFileToString(const std::string& fileName, std::string& content);
std::string saveStringToFile(const std::string& value, const std::string& fileName);
// How a save is made. Either way the file is replaced whole, never seen cut short.
enum class Durability { onDisk, mayBeLost };
struct SaveOptions {
    // The unfinished file is written in this subfolder of the file's folder (made for it and
    // removed again once empty) where everything beside the file is read by others; beside the
    // file when empty.
    std::string unfinishedSubfolder;
    // Whether the save waits until the bytes are on the disk; one that does not may be lost in a
    // power cut.
    Durability durability = Durability::onDisk;
    // Whether a file that already holds the bytes is left as it is: replacing it would need room
    // for a second copy, which a full disk does not have.
    bool keepUnchanged = false;
};
std::string saveBytesToFile(const std::vector<std::uint8_t>& content, const std::string& fileName,
                            const SaveOptions& options = {});
// Whether a save of the file could be made now, tested as the save opens it (links followed): empty
// when it could, else the save's own message for what stops it (a file, folder or mount that may
// not be written). A save may still fail later, for example on a full disk.
std::string checkFileCanBeSaved(const std::string& fileName);
// Removes what saves cut short by a crash or a kill left in a folder: their files beside the saved
// ones, and the subfolder they were written in where one is named. The paths removed.
std::vector<std::string> removeUnfinishedSaves(const std::string& folder, const std::string& unfinishedSubfolder = {});
std::string readBytesFromFile(const std::string& fileName, std::vector<std::uint8_t>& content);
// Appends the file's lines (without their line feeds) to lines.
std::string readFileLines(const std::string& fileName, std::vector<std::string>& lines);
// Copies defaultFile to targetFile unless something exists there; the outcome is only logged.
void copyFileIfDoesNotExist(const std::string& defaultFile, const std::string& targetFile);
// The entries of a folder, unsorted, each joined to folderName; no folder gives no entries.
std::string getFilesInFolder(const std::string& folderName, std::vector<std::string>& result);
// Joins with one "/"; a leading "/" or "\" of path2 is dropped first.
std::string combinePath(const std::string& path1, const std::string& path2);
// newExtension may be given with or without its leading dot.
std::string changeFileExtension(const std::string& fileName, const std::string& newExtension);

// Time.

std::chrono::steady_clock::time_point getTimeNowPlusMilliSeconds(std::uint32_t ms);
// Local time with milliseconds, "YYYY-MM-DD hh:mm:ss.mmm"; empty when it cannot be formed.
std::string currentTimestamp();
// Microsecond resolution; each type's smallest value maps to the other's, as does the largest.
std::chrono::system_clock::time_point convert(const boost::posix_time::ptime& from);
boost::posix_time::ptime convert(const std::chrono::system_clock::time_point& from);

// Host names.

// Throws boost::system::system_error when the operating system cannot report it.
std::string getHostName();
// The first label of a dotted name.
std::string getHostNameFromDns(std::string dns);

// Memory.

// The physical memory the kernel reports; 512 MiB when it reports none.
std::uint64_t physicalMemory();
// The memory a board was sold with, as far as a process of this build can use it: the physical
// memory rounded up to the next power of two when it lies within a quarter of it (firmware and
// graphics keep a part of every board: 512 MB reports about 470 MiB, 2 GB about 1,945 MiB), and
// no more than the address space holds (3 GiB for a 32-bit build, the first form's second value).
std::uint64_t usableMemory(std::uint64_t physicalBytes, std::uint64_t addressSpaceBytes);
std::uint64_t usableMemory();

// The logger the whole system logs on: "rvx", which the program sets up at start-up; before that
// (tests, tools using the library) spdlog's default logger, so that no line is lost.
std::shared_ptr<spdlog::logger> rvxLogger();

// Texts. Case conversion works byte by byte on ASCII letters only.

std::string toString(spdlog::level::level_enum logLevel);
std::string toLower(const std::string& str);
std::string toUpper(const std::string& str);
// Case-insensitive; an empty subs starts every text but ends none.
bool startsWith(const std::string& str, const std::string& subs);
bool endsWith(const std::string& str, const std::string& subs);
// Splits at delimiter outside single quotes and not right after escapeCharacter; quotes and
// escapes stay in the items. After maxTimes splits (0: no limit) the rest is the last item.
std::vector<std::string> splitString(const std::string& str, const char delimiter, const std::uint16_t maxTimes,
                                     const char escapeCharacter);
std::string toHex(const std::vector<std::uint8_t>& bytes);
// Decodes "%hh" and "+"; false on a malformed "%" (out then holds what came before it).
bool urlDecode(const std::string& in, std::string& out);
std::string escapeString(const std::string& str, std::set<char> charsToEscape, const char escapeCharacter);
std::string unEscapeEstring(const std::string& str, const char escapeCharacter);
// Each character of symbols, in order, removes at most one matching last character.
std::string removeTrailingSymbol(const std::string& str, const std::string& symbols);
// A NUL delimiter concatenates.
std::string combineToString(const std::vector<std::string>& parts, const char delimiter);
// Replaces each occurrence of from in the text as it stands, left to right; a replacement is not
// searched again, so any text to ends, also one holding from. An empty from changes nothing.
void replaceEachOccurrence(std::string& text, const std::string& from, const std::string& to);

// Hashes and identifiers.

// BLAKE2b with an 8-byte digest, as 16 upper-case hexadecimal digits.
std::string getHash(const std::string& value);
// A new random identifier of 16 upper-case hexadecimal digits: the hash of a new Guid's text.
std::string generateId();

}  // namespace Utils
}  // namespace HVK
