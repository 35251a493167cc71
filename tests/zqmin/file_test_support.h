#pragma once
// Small helpers shared by the byte-stream tests: a private scratch directory and
// whole-file reads and writes through the standard library.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zqmin/error/zq_error.h"

namespace zqtest {

// A private directory removed with everything in it when the test ends.
class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/zqfile.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (mkdtemp(name.data())) dir = name.data();
    }
    ~scratch_dir() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The names in the directory, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The message of the zq_err that an operation raises, or "" when it raises none.
template <typename F>
std::string error_of(F operation) {
    try {
        operation();
    } catch (const zq_err& error) {
        return error.message() ? error.message() : "";
    }
    return "";
}

}  // namespace zqtest
