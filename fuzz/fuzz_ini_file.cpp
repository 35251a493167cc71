// Reads arbitrary bytes as an INI file and looks keys up in it, by plain and by
// indexed names taken from the input itself.
#include <cstdint>
#include <string>
#include <vector>

#include "common/text/IniFile.h"
#include "zqmin/file/zq_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<uint8_t> copy(data, data + size);
    zq_ram_file_class file(copy.data(), static_cast<int>(copy.size()), 0);
    IniFile ini;
    ini.loadFrom(&file);

    // Names to ask for: the first words of the input around '[', '=' and line ends.
    std::string words[3];
    int w = 0;
    for (size_t i = 0; i < size && w < 3; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n' || c == '=' || c == '[' || c == ']') {
            if (!words[w].empty()) ++w;
        } else if (words[w].size() < 64) {
            words[w] += c;
        }
    }
    zq_str text;
    int number = 0;
    bool flag = false;
    for (const std::string& section : {std::string(), words[0], words[1]}) {
        for (const std::string& key : {words[0], words[1], words[2]}) {
            ini.getString(section.c_str(), key.c_str(), text);
            ini.getInt(section.c_str(), key.c_str(), number);
            ini.getBool(section.c_str(), key.c_str(), flag);
            ini.getStringBothIndex(section.c_str(), number, key.c_str(), -number, text);
            ini.getIntSectionIndex(section.c_str(), 1, key.c_str(), number);
            ini.getBoolKeyIndex(section.c_str(), key.c_str(), 0, flag);
        }
    }
    return 0;
}
