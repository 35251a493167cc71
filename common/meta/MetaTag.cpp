#include "common/meta/MetaTag.h"
#include <cstring>
#include <utility>
#include "common/meta/MetaOutput.h"
#include "common/meta/MetaTagKinds.h"
#include "common/meta/OneByteTags.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/string/zq_str.h"

namespace {

// The one-byte names of the special tags, fixed whether or not the table of
// special tags is filled yet.
const char k_oneByteNames[SPECIAL_TAG_COUNT][2] = {
    {0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},
    {9, 0},  {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}, {16, 0}, {17, 0},
    {18, 0}, {19, 0}, {20, 0}, {21, 0}, {22, 0}, {23, 0}, {24, 0},
};

// Names the program gives tags itself: the local counters and the media tags.
const char* const k_ownNames[] = {
    "# Sent", "Last Seen Complete", "Artist", "Album", "Title", "length", "bitrate", "codec",
    "MD5 Hash", "Vendor", "Num Channels", "Sample Rate", "Bits per Sample", "Total Samples", "Length",
    "Raw Audio MD5", "Warning:",
};

// The fixed text of a name, or null when the name has none.
const char* fixedName(const char* name) {
    if (name[0] != 0 && name[1] == 0 && isSpecialTagId(static_cast<unsigned char>(name[0])))
        return k_oneByteNames[static_cast<unsigned char>(name[0])];
    for (const char* own : k_ownNames)
        if (strcmp(own, name) == 0) return own;
    return nullptr;
}

}  // namespace

MetaTag::MetaTag(int type, const char* name) : type(type), specialId(0) { setName(name); }

MetaTag::MetaTag(const MetaTag& other) : Serializable(other), type(other.type), specialId(other.specialId) {
    setName(other.nameText);
}

MetaTag::~MetaTag() { freeName(); }

void MetaTag::freeName() {
    if (ownsName) zq_free(const_cast<char*>(nameText));
    nameText = nullptr;
    ownsName = false;
}

void MetaTag::setName(const char* name) {
    freeName();
    if (!name) return;
    if (const char* fixed = fixedName(name)) {
        nameText = fixed;
        return;
    }
    nameText = zq_strdup(name);
    ownsName = true;
}

int MetaTag::headerSize() const {
    return 1 + 2 + (nameText ? static_cast<int>(strlen(nameText)) : 1);
}

bool MetaTag::toBytes(zq_file* out) {
    if (out->write_8(static_cast<uint8_t>(type)) != 1) return false;
    try {
        zq_write_string(nameText ? nameText : "n", out);
    } catch (zq_err&) {
        metaVerbosePrint("**ZQ error in MetaTag::toBytes()\n");
        return false;
    }
    return true;
}

bool MetaTag::fromBytes(zq_file* in) {
    specialId = 0;
    // Read without an allocation: most names have a fixed text.
    char text[MAX_NAME + 1];
    try {
        // False: the error handler reported instead of throwing.
        if (!zq_read_string_into(text, MAX_NAME, in)) return false;
    } catch (zq_err&) {
        return false;
    }
    if (strcmp(text, "n") == 0) {
        freeName();
        return true;
    }
    // Only the ids of the table make a one-byte name special; any other byte is
    // an ordinary one-letter name.
    if (text[0] != 0 && text[1] == 0 && isSpecialTagId(static_cast<unsigned char>(text[0])))
        specialId = static_cast<unsigned char>(text[0]);
    setName(text);
    return true;
}

bool MetaTag::hasName(const char* wanted) const { return nameText && wanted && strcmp(nameText, wanted) == 0; }

const char* MetaTag::label() const {
    if (const SpecialTagEntry* entry = specialTagEntry(specialId)) return entry->label;
    return nameText ? nameText : "";
}

int MetaTag::specialFlag1() const {
    const SpecialTagEntry* entry = specialTagEntry(specialId);
    return entry ? entry->flag1 : 1;
}

int MetaTag::specialFlag2() const {
    const SpecialTagEntry* entry = specialTagEntry(specialId);
    return entry ? entry->flag2 : 1;
}

MetaTag* MetaTag::makeTag(int type, const char* name, const void* value) {
    MetaTag* tag = nullptr;
    switch (type) {
    case TYPE_128: tag = new MetaTag128(name); break;
    case TYPE_STRING: tag = new MetaTagString(name); break;
    case TYPE_INT: tag = new MetaTagInt(name); break;
    case TYPE_FLOAT: tag = new MetaTagFloat(name); break;
    case TYPE_BOOL: tag = new MetaTagBool(name); break;
    case TYPE_BOOL_ARRAY: tag = new MetaTagBoolArray(name); break;
    case TYPE_BLOB: tag = new MetaTagBlob(name); break;
    case TYPE_64: tag = new MetaTag64(name); break;
    default:
        metaPrint("ERROR: unknown type MetaTag::makeTag() %d\n", type);
        return nullptr;
    }
    if (value) tag->setValue(value);
    return tag;
}

MetaTag* MetaTag::makeSpecialTag(int id, const void* value) {
    const SpecialTagEntry* entry = specialTagEntry(id);
    if (!entry) return nullptr;
    MetaTag* tag = makeTag(entry->type, entry->name, value);
    if (tag) tag->specialId = id;
    return tag;
}

MetaTag* MetaTag::readTag(zq_file* in) {
    MetaTag* tag = nullptr;
    try {
        int type = in->read_8();
        tag = makeTag(type, nullptr, nullptr);
        if (tag && tag->fromBytes(in)) return tag;
    } catch (zq_err&) {
        // A short read of the type byte or of a fixed-size value.
        delete tag;
        return nullptr;
    }
    metaPrint("error in tag from bytes\n");
    delete tag;
    return nullptr;
}
