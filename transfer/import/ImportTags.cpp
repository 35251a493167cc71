/*
 * Builds the tags that importers add and hands them to the record. Special tags are named by a
 * numeric id, the others by text.
 */
#include "transfer/import/ImportTags.h"

#include <cstring>

#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileMeta.h"

namespace import_tags {

// The comparison is case-sensitive and relies on the caller having lower-cased the extension; a
// null extension matches nothing.
bool extensionIn(const char* extension, std::initializer_list<const char*> known) {
    if (!extension) return false;
    for (const char* candidate : known)
        if (std::strcmp(extension, candidate) == 0) return true;
    return false;
}

void addTypeAndFormat(FileMeta* meta, const char* type, const char* format) {
    addSpecialText(meta, ST_TYPE, type);
    addSpecialText(meta, ST_FORMAT, format);
}

void addSpecialText(FileMeta* meta, int id, const char* value) {
    meta->addTag(MetaTag::makeSpecialTag(id, value));
}

void addText(FileMeta* meta, const char* name, const char* value) {
    meta->addTag(MetaTag::makeTag(MetaTag::TYPE_STRING, name, value));
}

// The number is passed by address, whereas addText passes the text pointer itself.
void addNumber(FileMeta* meta, const char* name, uint32_t value) {
    meta->addTag(MetaTag::makeTag(MetaTag::TYPE_INT, name, &value));
}

}  // namespace import_tags
