// The foundation helpers of HVK::Utils: files and folders, texts, time stamps, hashes and host names.

#include "rvx/Utils.h"

#include "rvx/DateTime.h"
#include "rvx/Guid.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/filesystem.hpp>
#include <botan/hash.h>
#include <botan/hex.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace HVK {
namespace Utils {

namespace {

const boost::posix_time::ptime unixEpoch(boost::gregorian::date(1970, 1, 1));

void createParentFolder(const std::string& fileName)
{
    const fs::path parent = fs::path(fileName).parent_path();
    if (!parent.empty() && !fs::exists(parent))
        fs::create_directories(parent);
}

// A folder counts as a file that cannot be opened, since reading one gives no bytes and no
// sensible size.
bool openForReading(std::ifstream& in, const std::string& fileName)
{
    boost::system::error_code ec;
    if (fs::is_directory(fileName, ec))
        return false;
    in.open(fileName, std::ios::binary);
    return static_cast<bool>(in);
}

// Opens a file for reading and measures it; a file whose end cannot be sought cannot be measured.
bool openForReading(std::ifstream& in, const std::string& fileName, std::streamoff& size)
{
    if (!openForReading(in, fileName))
        return false;
    in.seekg(0, std::ios::end);
    size = in.tellg();
    in.seekg(0);
    return size >= 0 && in.good();
}

std::string openFailure(const std::string& fileName, int error)
{
    return fmt::format("Failed to open file {} for writing, error: {}", fileName, std::strerror(error));
}

std::string writeFailure(const std::string& fileName, int error)
{
    return fmt::format("Failed to write to file {}, error: {}", fileName, std::strerror(error));
}

// Writes all bytes to a descriptor; 0 or the errno of the failing write.
int writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// A new file beside the one it replaces, or in a subfolder of the target's folder when one is
// named (made for it and removed again once empty). It takes the old file's permissions, and only
// once it is complete (on disk, unless it may be lost) is it renamed over the old file, so a full
// disk or a crash midway leaves the old file as it was. Abandoned, it is removed again.
class ReplacementFile {
public:
    ReplacementFile(const fs::path& target, const std::string& subfolder)
        : target(target),
          temp(target.parent_path() / subfolder /
               fs::unique_path("." + target.filename().string().substr(0, 200) + ".%%%%-%%%%.tmp"))
    {
        if (!subfolder.empty())
            ::mkdir(temp.parent_path().c_str(), 0700);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        openError = fd < 0 ? errno : 0;
        struct stat old;
        if (fd >= 0 && ::stat(target.c_str(), &old) == 0) {
            // Only a privileged process can give the file back to its owner; others own it anyway.
            [[maybe_unused]] const int owned = ::fchown(fd, old.st_uid, old.st_gid);
            ::fchmod(fd, old.st_mode & 07777);
        }
    }

    ~ReplacementFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (openError == 0 && !committed)
            ::unlink(temp.c_str());
        if (temp.parent_path() != target.parent_path())
            ::rmdir(temp.parent_path().c_str());
    }

    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // 0 when the new file was made, else the errno of making it.
    int error() const { return openError; }

    // 0 or the errno of the step that failed.
    int write(const char* data, std::size_t size) { return writeAll(fd, data, size); }

    int commit(Durability durability)
    {
        const int closing = fd;
        fd = -1;
        const bool onDisk = durability == Durability::onDisk;
        if (onDisk && ::fsync(closing) != 0) {
            const int error = errno;
            ::close(closing);
            return error;
        }
        if (::close(closing) != 0 || ::rename(temp.c_str(), target.c_str()) != 0)
            return errno;
        committed = true;
        if (onDisk)
            syncFolder();
        return 0;
    }

private:
    // Makes the rename itself survive a power cut; a file system that cannot sync folders is
    // no reason to report the save as failed.
    void syncFolder() const
    {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd >= 0) {
            ::fsync(folderFd);
            ::close(folderFd);
        }
    }

    fs::path target;
    fs::path temp;
    int fd = -1;
    int openError = 0;
    bool committed = false;
};

// 0 when the file was replaced, else the errno of the failing step; `making` tells whether that
// was making the new file.
int replaceThroughNewFile(const fs::path& target, const char* data, std::size_t size, const SaveOptions& options,
                          bool& making)
{
    ReplacementFile file(target, options.unfinishedSubfolder);
    making = file.error() != 0;
    if (making)
        return file.error();
    const int error = file.write(data, size);
    return error != 0 ? error : file.commit(options.durability);
}

// What keeps a new file from taking the old one's place while the old file may still be written:
// a folder the process may not write (or a read-only one holding a file mounted writable on its
// own), and a file mounted on its own, which a rename cannot replace.
bool replacingIsImpossible(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == EBUSY || error == EXDEV;
}

// Room for the whole new content before a byte of the old one changes, so that a full disk
// refuses the save and leaves the file as it was. A file system without reservations is written
// all the same.
int reserve(int fd, std::size_t size)
{
    if (size == 0 || ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
        return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// Writes into the file itself: devices and pipes, and a file that cannot be replaced or whose
// other names must keep seeing it. A regular file is cut to the new length and is on disk before
// the save reports success.
std::string writeInPlace(const fs::path& target, const std::string& fileName, const char* data, std::size_t size)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return openFailure(fileName, errno);
    struct stat file;
    const bool regular = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
    int error = regular ? reserve(fd, size) : 0;
    if (error == 0)
        error = writeAll(fd, data, size);
    if (error == 0 && regular && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        error = errno;
    if (error == 0 && regular && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error == 0 ? std::string() : writeFailure(fileName, error);
}

// Replaces the file where a rename can, and writes an existing file in place where it cannot.
std::string replaceFile(const fs::path& target, bool exists, const std::string& fileName, const char* data,
                        std::size_t size, const SaveOptions& options)
{
    bool making = false;
    const int error = replaceThroughNewFile(target, data, size, options, making);
    if (error == 0)
        return {};
    if (exists && replacingIsImpossible(error))
        return writeInPlace(target, fileName, data, size);
    return making ? openFailure(fileName, error) : writeFailure(fileName, error);
}

// Where a save lands, as opening the name would find it: the end of a chain of links, which need
// not exist yet. Empty when the chain does not end.
fs::path saveTarget(const std::string& fileName)
{
    constexpr int maxLinks = 40;  // as the kernel follows them
    fs::path target(fileName);
    for (int links = 0; links < maxLinks; ++links) {
        boost::system::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec)))
            return target;
        const fs::path link = fs::read_symlink(target, ec);
        if (ec)
            return {};
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return {};
}

// The save may replace the file rather than write into it, which needs no permission on the file
// itself; so the file's own permission is tested as opening it for writing would test it. 0 or
// the errno of opening it.
int writeAccess(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// Writes the whole file. A link is followed, so the file it ends in gets the new content (and is
// made when only its folder exists) and the link stays.
std::string writeFile(const std::string& fileName, const char* data, std::size_t size, const SaveOptions& options = {})
{
    createParentFolder(fileName);
    const fs::path target = saveTarget(fileName);
    if (target.empty())
        return openFailure(fileName, ELOOP);
    struct stat existing;
    if (::stat(target.c_str(), &existing) != 0) {
        return errno == ENOENT ? replaceFile(target, false, fileName, data, size, options)
                               : openFailure(fileName, errno);
    }
    if (S_ISDIR(existing.st_mode))
        return openFailure(fileName, EISDIR);
    if (!S_ISREG(existing.st_mode))
        return writeInPlace(target, fileName, data, size);
    if (const int error = writeAccess(target))
        return openFailure(fileName, error);
    // A replaced file would leave its other names with the old content.
    if (existing.st_nlink > 1)
        return writeInPlace(target, fileName, data, size);
    return replaceFile(target, true, fileName, data, size, options);
}

// A new file needs a folder that takes it: the nearest one that exists, as the missing ones are
// made in it. 0 or the errno of the test.
int folderWriteAccess(const fs::path& target)
{
    fs::path folder = target.parent_path();
    boost::system::error_code ec;
    while (!folder.empty() && !fs::exists(folder, ec))
        folder = folder.parent_path();
    const std::string name = folder.empty() ? std::string(".") : folder.string();
    return ::faccessat(AT_FDCWD, name.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// A file name of an unfinished save as writeFile makes it: "." and the file's name, four and four
// hexadecimal digits, ".tmp".
bool isUnfinishedSaveName(const std::string& name)
{
    const std::string tail = ".xxxx-xxxx.tmp";
    if (name.size() < tail.size() + 2 || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0)
        return false;
    const size_t at = name.size() - tail.size();
    for (size_t i = 0; i < tail.size() - 4; ++i) {
        const char c = name[at + i];
        const bool fits = tail[i] == 'x' ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c == tail[i];
        if (!fits)
            return false;
    }
    return true;
}

// Appends a path part that does not begin with a separator to be kept.
std::string appendPath(const std::string& path1, const std::string& rest)
{
    if (rest.empty())
        return path1;
    if (path1.empty() || path1.back() == '/' || rest.front() == '/')
        return path1 + rest;
    return path1 + "/" + rest;
}

template <typename Convert>
std::string convertBytes(const std::string& str, Convert convertByte)
{
    std::string result(str);
    for (char& c : result)
        c = static_cast<char>(convertByte(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

bool fileExists(const std::string& fileName)
{
    boost::system::error_code ec;
    return fs::is_regular_file(fileName, ec);
}

std::string deleteFile(const std::string& fileName)
{
    if (!fs::remove(fileName))
        return fmt::format("Failed to delete file [{}].", fileName);
    return {};
}

std::int32_t readFileToString(const std::string& fileName, std::string& content)
{
    std::ifstream in;
    std::streamoff size = 0;
    if (!openForReading(in, fileName, size))
        return -1;
    content.assign(static_cast<std::size_t>(size) + 1, '\0');
    in.read(&content[0], size);
    return static_cast<std::int32_t>(content.size());
}

std::string saveStringToFile(const std::string& value, const std::string& fileName)
{
    try {
        return writeFile(fileName, value.data(), value.size());
    } catch (const std::runtime_error& e) {
        return fmt::format("Failed to write to file {}, error: {}", fileName, e.what());
    }
}

namespace {

bool holdsBytes(const std::string& fileName, const std::vector<std::uint8_t>& content)
{
    std::vector<std::uint8_t> current;
    return fileExists(fileName) && readBytesFromFile(fileName, current).empty() && current == content;
}

}  // namespace

std::string saveBytesToFile(const std::vector<std::uint8_t>& content, const std::string& fileName,
                            const SaveOptions& options)
{
    try {
        if (options.keepUnchanged && holdsBytes(fileName, content))
            return {};
        return writeFile(fileName, reinterpret_cast<const char*>(content.data()), content.size(), options);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

std::string checkFileCanBeSaved(const std::string& fileName)
{
    const fs::path target = saveTarget(fileName);
    if (target.empty())
        return openFailure(fileName, ELOOP);
    struct stat existing;
    if (::stat(target.c_str(), &existing) != 0) {
        const int error = errno == ENOENT ? folderWriteAccess(target) : errno;
        return error == 0 ? std::string() : openFailure(fileName, error);
    }
    if (S_ISDIR(existing.st_mode))
        return openFailure(fileName, EISDIR);
    // An existing file is replaced, or written in place where it cannot be: either way the save
    // opens it for writing first.
    const int error = writeAccess(target);
    return error == 0 ? std::string() : openFailure(fileName, error);
}

std::vector<std::string> removeUnfinishedSaves(const std::string& folder, const std::string& unfinishedSubfolder)
{
    boost::system::error_code ec;
    std::vector<fs::path> unfinished;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        boost::system::error_code typeError;
        const fs::file_status status = entry->symlink_status(typeError);
        if (!unfinishedSubfolder.empty() && name == unfinishedSubfolder ? fs::is_directory(status)
                                                                         : isUnfinishedSaveName(name) &&
                                                                               fs::is_regular_file(status))
            unfinished.push_back(entry->path());
    }
    std::vector<std::string> removed;
    for (const fs::path& path : unfinished) {
        boost::system::error_code removeError;
        fs::remove_all(path, removeError);
        if (!removeError)
            removed.push_back(path.string());
    }
    return removed;
}

std::string readBytesFromFile(const std::string& fileName, std::vector<std::uint8_t>& content)
{
    content.clear();
    try {
        std::ifstream in;
        std::streamoff size = 0;
        if (!openForReading(in, fileName, size))
            return fmt::format("Failed to open file {}.", fileName);
        content.resize(static_cast<std::size_t>(size));
        // A file can give fewer bytes than it measured (a kernel attribute, a disk failing on
        // the way): what is read then is no content of the file.
        if (!in.read(reinterpret_cast<char*>(content.data()), size)) {
            content.clear();
            return fmt::format("Failed to read from file {}.", fileName);
        }
        return {};
    } catch (const std::runtime_error& e) {
        return fmt::format("Filed to read from file [{}], error: [{}].", fileName, e.what());
    }
}

std::string readFileLines(const std::string& fileName, std::vector<std::string>& lines)
{
    try {
        // Read to its end without measuring it first, so that pipes and procfs files can be read.
        std::ifstream in;
        if (!openForReading(in, fileName))
            return fmt::format("Failed to open file {}.", fileName);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return {};
    } catch (const std::runtime_error& e) {
        return fmt::format("Failed to read lines from file {}, error: [{}].", fileName, e.what());
    }
}

void copyFileIfDoesNotExist(const std::string& defaultFile, const std::string& targetFile)
{
    try {
        boost::system::error_code ec;
        if (fs::exists(targetFile, ec))
            return;
        const fs::path parent = fs::path(targetFile).parent_path();
        if (!parent.empty() && !fs::exists(parent)) {
            fs::create_directories(parent);
            rvxLogger()->info("Created folder {}.", parent.string());
        }
        // Fails rather than overwrite a target that appeared since the test above.
        fs::copy_file(defaultFile, targetFile, fs::copy_options::none);
        rvxLogger()->info("Copied default file {} to {}.", defaultFile, targetFile);
    } catch (const std::runtime_error& e) {
        rvxLogger()->error("Utils::copyFileIfDoesNotExist: failed to check if file [{}] exists, or copy default "
                           "file [{}], error: [{}]",
                           targetFile, defaultFile, e.what());
    }
}

std::string getFilesInFolder(const std::string& folderName, std::vector<std::string>& result)
{
    result.clear();
    try {
        if (fs::is_directory(folderName)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(folderName))
                result.push_back(appendPath(folderName, entry.path().filename().string()));
        }
        return {};
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

std::string combinePath(const std::string& path1, const std::string& path2)
{
    if (!path2.empty() && (path2.front() == '/' || path2.front() == '\\'))
        return appendPath(path1, path2.substr(1));
    return appendPath(path1, path2);
}

std::string changeFileExtension(const std::string& fileName, const std::string& newExtension)
{
    const std::size_t slash = fileName.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = fileName.substr(nameStart);
    const std::size_t dot = fileName.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot >= nameStart && name != "." && name != "..";
    const std::string stem = hasExtension ? fileName.substr(0, dot) : fileName;
    const std::string extension =
        !newExtension.empty() && newExtension.front() == '.' ? newExtension.substr(1) : newExtension;
    return extension.empty() ? stem : fmt::format("{}.{}", stem, extension);
}

std::chrono::steady_clock::time_point getTimeNowPlusMilliSeconds(std::uint32_t ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

std::string currentTimestamp()
{
    const std::string text = DateTime(true).toString(true, false, ' ', '\0', DateTime::Precision::Milliseconds);
    return text == "not printable" ? std::string() : text;
}

std::chrono::system_clock::time_point convert(const boost::posix_time::ptime& from)
{
    using TimePoint = std::chrono::system_clock::time_point;
    using std::chrono::microseconds;
    if (from.is_pos_infinity())
        return TimePoint::max();
    if (from.is_special())
        return TimePoint::min();
    const std::int64_t sinceEpoch = (from - unixEpoch).total_microseconds();
    if (sinceEpoch < std::chrono::ceil<microseconds>(TimePoint::min().time_since_epoch()).count())
        return TimePoint::min();
    if (sinceEpoch > std::chrono::floor<microseconds>(TimePoint::max().time_since_epoch()).count())
        return TimePoint::max();
    return TimePoint(microseconds(sinceEpoch));
}

boost::posix_time::ptime convert(const std::chrono::system_clock::time_point& from)
{
    using TimePoint = std::chrono::system_clock::time_point;
    if (from == TimePoint::min())
        return boost::posix_time::ptime(boost::posix_time::min_date_time);
    if (from == TimePoint::max())
        return boost::posix_time::ptime(boost::posix_time::max_date_time);
    const auto sinceEpoch = std::chrono::floor<std::chrono::microseconds>(from.time_since_epoch());
    return unixEpoch + boost::posix_time::microseconds(sinceEpoch.count());
}

std::string getHostName()
{
    return boost::asio::ip::host_name();
}

std::string getHostNameFromDns(std::string dns)
{
    return splitString(dns, '.', 65535, '\0').front();
}

std::uint64_t physicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return std::uint64_t{512} << 20;  // unknown: as little as on the smallest board
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t usableMemory(std::uint64_t physicalBytes, std::uint64_t addressSpaceBytes)
{
    std::uint64_t nominal = 1;
    while (nominal < physicalBytes && nominal <= std::numeric_limits<std::uint64_t>::max() / 2)
        nominal *= 2;
    // Not within a quarter of one of the usual sizes: what is there.
    if (nominal < physicalBytes || physicalBytes < nominal - nominal / 4)
        nominal = physicalBytes;
    return std::min(nominal, addressSpaceBytes);
}

std::uint64_t usableMemory()
{
    // A 32-bit process has 3 GiB of address space beside the kernel's.
    const std::uint64_t addressSpace =
        sizeof(void*) < 8 ? std::uint64_t{3} << 30 : std::numeric_limits<std::uint64_t>::max();
    static const std::uint64_t usable = usableMemory(physicalMemory(), addressSpace);
    return usable;
}

std::shared_ptr<spdlog::logger> rvxLogger()
{
    auto logger = spdlog::get("rvx");
    return logger ? logger : spdlog::default_logger();
}

std::string toString(spdlog::level::level_enum logLevel)
{
    switch (logLevel) {
    case spdlog::level::trace:
        return "Trace";
    case spdlog::level::debug:
        return "Debug";
    case spdlog::level::info:
        return "Info";
    case spdlog::level::warn:
        return "Warnings";
    case spdlog::level::err:
        return "Errors";
    case spdlog::level::critical:
        return "Critical";
    case spdlog::level::off:
        return "Off";
    default:
        return "Invalid";
    }
}

std::string toLower(const std::string& str)
{
    return convertBytes(str, ::tolower);
}

std::string toUpper(const std::string& str)
{
    return convertBytes(str, ::toupper);
}

bool startsWith(const std::string& str, const std::string& subs)
{
    return subs.size() <= str.size() && toLower(str.substr(0, subs.size())) == toLower(subs);
}

bool endsWith(const std::string& str, const std::string& subs)
{
    if (subs.empty() || str.size() < subs.size())
        return false;
    return toLower(str.substr(str.size() - subs.size())) == toLower(subs);
}

std::vector<std::string> splitString(const std::string& str, const char delimiter, const std::uint16_t maxTimes,
                                     const char escapeCharacter)
{
    // Only the trailing NUL characters are left out of the scan.
    std::size_t scanned = str.size();
    while (scanned > 0 && str[scanned - 1] == '\0')
        --scanned;

    std::vector<std::string> items;
    bool quoted = false;
    std::size_t itemStart = 0;
    for (std::size_t i = 0; i < scanned; ++i) {
        if (str[i] == '\'') {
            quoted = !quoted;
            continue;
        }
        if (str[i] != delimiter || quoted || (i > 0 && str[i - 1] == escapeCharacter))
            continue;
        items.push_back(str.substr(itemStart, i - itemStart));
        itemStart = i + 1;
        if (items.size() == maxTimes) {
            items.push_back(str.substr(itemStart));
            return items;
        }
    }
    items.push_back(str.substr(itemStart, scanned - itemStart));
    return items;
}

std::string toHex(const std::vector<std::uint8_t>& bytes)
{
    return Botan::hex_encode(bytes, false);
}

bool urlDecode(const std::string& in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 3 > in.size())
                return false;
            std::istringstream digits(in.substr(i + 1, 2));
            int value = 0;
            if (!(digits >> std::hex >> value))
                return false;
            out += static_cast<char>(value);
            i += 2;
        } else if (in[i] == '+') {
            out += ' ';
        } else {
            out += in[i];
        }
    }
    return true;
}

std::string escapeString(const std::string& str, std::set<char> charsToEscape, const char escapeCharacter)
{
    std::string result;
    result.reserve(str.size());
    for (char c : str) {
        if (charsToEscape.count(c) != 0)
            result += escapeCharacter;
        result += c;
    }
    return result;
}

std::string unEscapeEstring(const std::string& str, const char escapeCharacter)
{
    std::string result;
    result.reserve(str.size());
    for (std::size_t i = 0; i < str.size(); ++i) {
        if (str[i] != escapeCharacter)
            result += str[i];
        else if (++i < str.size())
            result += str[i];
    }
    return result;
}

std::string removeTrailingSymbol(const std::string& str, const std::string& symbols)
{
    std::string result(str);
    for (char symbol : symbols) {
        if (result.empty())
            break;
        if (result.back() == symbol)
            result.pop_back();
    }
    return result;
}

std::string combineToString(const std::vector<std::string>& parts, const char delimiter)
{
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && delimiter != '\0')
            result += delimiter;
        result += parts[i];
    }
    return result;
}

void replaceEachOccurrence(std::string& text, const std::string& from, const std::string& to)
{
    std::size_t at = from.empty() ? std::string::npos : text.find(from);
    if (at == std::string::npos)
        return;
    std::string replaced;
    std::size_t copied = 0;
    for (; at != std::string::npos; at = text.find(from, copied)) {
        replaced.append(text, copied, at - copied).append(to);
        copied = at + from.size();
    }
    replaced.append(text, copied, std::string::npos);
    text = std::move(replaced);
}

std::string getHash(const std::string& value)
{
    std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create_or_throw("Blake2b(64)");
    hash->update(value);
    return Botan::hex_encode(hash->final(), true);
}

std::string generateId()
{
    return getHash(Guid().Generate().toString());
}

}  // namespace Utils
}  // namespace HVK
