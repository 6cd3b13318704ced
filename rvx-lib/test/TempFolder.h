#pragma once

// A temporary working folder for each test, and the helpers that write and read its files byte
// for byte.

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <string>

// A fresh folder that is the working directory while the object lives, so that code using paths
// relative to the working directory (./data) stays inside it. Removed again on destruction.
class TempFolder {
public:
    TempFolder()
        : previous(boost::filesystem::current_path()),
          folder(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("rvx-test-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(folder);
        boost::filesystem::current_path(folder);
    }

    ~TempFolder()
    {
        boost::system::error_code ec;
        boost::filesystem::current_path(previous, ec);
        boost::filesystem::remove_all(folder, ec);
    }

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& path() const { return folder; }

private:
    boost::filesystem::path previous;
    boost::filesystem::path folder;
};

// Writes bytes to a file as they are, for setting up test files.
inline void writeTestFile(const std::string& fileName, const std::string& bytes)
{
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The bytes of a file, or the empty text when it cannot be read.
inline std::string readTestFile(const std::string& fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
