#include "common/meta/MetaTag.h"
#include <cstring>
#include <utility>
#include "common/meta/MetaOutput.h"
#include "common/meta/MetaTagKinds.h"
#include "common/meta/OneByteTags.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"

MetaTag::MetaTag(int type, const char* name) : type(type), specialId(0), name(name) {}

MetaTag::~MetaTag() {}

int MetaTag::headerSize() const {
    const char* text = name.c_str();
    return 1 + 2 + (text ? static_cast<int>(strlen(text)) : 1);
}

bool MetaTag::toBytes(zq_file* out) {
    if (out->write_8(static_cast<uint8_t>(type)) != 1) return false;
    try {
        const char* text = name.c_str();
        zq_write_string(text ? text : "n", out);
    } catch (zq_err&) {
        metaVerbosePrint("**ZQ error in MetaTag::toBytes()\n");
        return false;
    }
    return true;
}

bool MetaTag::fromBytes(zq_file* in) {
    specialId = 0;
    zq_str text;
    try {
        zq_read_string_max(text, MAX_NAME, in);
    } catch (zq_err&) {
        return false;
    }
    if (!text.c_str()) return false;    // the error handler reported instead of throwing
    if (text == "n") {
        name.free_text();
        return true;
    }
    // Only the ids of the table make a one-byte name special; any other byte is
    // an ordinary one-letter name.
    if (text.length() == 1 && isSpecialTagId(static_cast<unsigned char>(text[0])))
        specialId = static_cast<unsigned char>(text[0]);
    name = std::move(text);
    return true;
}

bool MetaTag::hasName(const char* wanted) const {
    const char* own = name.c_str();
    return own && wanted && strcmp(own, wanted) == 0;
}

const char* MetaTag::label() const {
    if (const SpecialTagEntry* entry = specialTagEntry(specialId)) return entry->label;
    const char* own = name.c_str();
    return own ? own : "";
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
