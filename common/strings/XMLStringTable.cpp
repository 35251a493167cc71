/*
 * Finds message texts by number or by key in an XML document, with English as the fallback.
 * Numbered texts are copied during load, while keyed ones are searched for in the document on each
 * call, so the root must outlive those calls.
 */
#include "common/strings/XMLStringTable.h"

#include "common/strings/MessageTexts.h"
#include "common/xml/XMLNode.h"

// Filling in the English texts here lets get work before any load.
XMLStringTable::XMLStringTable() : document(nullptr) {
    for (int i = 0; i <= TEXT_COUNT; i++) texts[i] = MESSAGE_TEXTS[i].english;
}

// The document belongs to the parser that made it.
XMLStringTable::~XMLStringTable() {}

bool XMLStringTable::findLabel(const char* key, zq_str& out) {
    if (!document || !key) return false;
    XMLNode* element = XMLNode::findPath(document, 2, "STRINGS", key);
    return element && XMLNode::getAttributeValue(element, "label", out);
}

void XMLStringTable::load(XMLNode* root) {
    document = root;
    for (int i = 0; i <= TEXT_COUNT; i++) {
        // Resetting first keeps a label of an earlier document from surviving when the new one
        // lacks it.
        texts[i] = MESSAGE_TEXTS[i].english;
        zq_str label;
        if (findLabel(MESSAGE_TEXTS[i].key, label)) texts[i] = label;
    }
}

const char* XMLStringTable::get(int index) const {
    // Slot 0 exists in the array but is not handed out.
    if (index < 1 || index > TEXT_COUNT) return nullptr;
    return texts[index].c_str();
}

void XMLStringTable::lookup(const char* key, zq_str& text) {
    zq_str label;
    if (findLabel(key, label)) text = label;
}

zq_str XMLStringTable::text(const char* key, const char* english) {
    zq_str s(english);
    lookup(key, s);
    return s;
}

zq_str XMLStringTable::getText(const char* key) {
    zq_str label;
    if (!findLabel(key, label)) label = "";
    return label;
}

const char* XMLStringTable::keyOf(int index) {
    return index >= 1 && index <= TEXT_COUNT ? MESSAGE_TEXTS[index].key : nullptr;
}

const char* XMLStringTable::englishOf(int index) {
    return index >= 1 && index <= TEXT_COUNT ? MESSAGE_TEXTS[index].english : nullptr;
}
