// The reader of "ui.xml" and the message table over what it reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/strings/XMLStringTable.h"
#include "common/xml/XMLNode.h"
#include "common/xml/XMLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The file is read as a NUL-terminated text; an inner NUL ends it.
    std::string text(reinterpret_cast<const char*>(data), size);
    XMLParser parser;
    XMLNode* root = parser.parse(text.c_str());

    XMLStringTable table;
    table.load(root);
    size_t total = 0;
    for (int i = 1; i <= XMLStringTable::TEXT_COUNT; i++) total += strlen(table.get(i));
    zq_str question("Are you sure you want to exit");
    table.lookup("areYouSureExit", question);
    total += question.length() + table.getText("STRINGS_NONE").length();

    if (root) {
        XMLNode copy(*root);
        XMLNode* node = &copy;
        while (node->childAt(0)) node = node->childAt(0);
        total += node->depth();
    }
    // The value decoder on its own, over the raw bytes.
    zq_str value;
    XMLParser::decodeEntities(reinterpret_cast<const char*>(data), strnlen(text.c_str(), size), value);
    total += value.length();
    return total == static_cast<size_t>(-1);
}
