/*
 * Holds one record as an ordered list of tags and reads, writes, searches and edits it. The disk
 * and wire methods both go through readTags and writeTags, which report failure as false. Lookups
 * by name go through findNode; a special id is first mapped to its one-byte name and then takes
 * the same path. The list owns its tags, so a pointer from findTag is good only until that tag is
 * replaced, removed or cleared.
 */
#include "common/meta/Meta.h"
#include <cstring>
#include "common/meta/MetaOutput.h"
#include "common/text/TextUtil.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/string/zq_str.h"

namespace {

// The shortest tag: type byte, empty name, one-byte value.
constexpr int64_t k_minTagBytes = 4;

MetaTag* tagOf(LLNode* node) { return static_cast<MetaTag*>(node->element); }

}  // namespace

Meta::Meta() {}

Meta::~Meta() { clear(); }

LLNode* Meta::findNode(const char* name) {
    if (!name) return nullptr;
    // nextElement leaves the cursor on the node of the element it returned, so the node itself can
    // be handed back and setTag can swap the tag inside it.
    LLNode* cursor = nullptr;
    while (MetaTag* tag = static_cast<MetaTag*>(LL::nextElement(&tags, cursor)))
        if (tag->hasName(name)) return cursor;
    return nullptr;
}

// After a false return the stream may hold part of the list, so its bytes must not count as a
// whole record.
bool Meta::writeTags(zq_file* out, bool toDisk) {
    try {
        return toDisk ? saveTagList(&tags, out) : saveTagListToNetwork(&tags, out);
    } catch (zq_err&) {
        return false;
    }
}

// The old tags go first, so even a failed read loses them; tags read before a bad one stay in the
// list. With 11 bytes left a count of 3 fails at once, since 11 / 4 gives 2, while a count of 2
// goes on to the tags.
bool Meta::readTags(zq_file* in, bool fromDisk) {
    clear();
    const char* failLine = fromDisk ? "ERROR: Meta::fromDisk()\n" : "ERROR: Meta::fromNetwork()\n";
    uint32_t count;
    try {
        count = in->read_32();
    } catch (zq_err&) {
        return false;
    }
    // A count that the remaining bytes cannot hold fails before anything is read.
    bool good = count <= static_cast<uint64_t>(bytesLeft(in)) / k_minTagBytes;
    // The first bad tag ends the loop, because the place where the next one would start is then
    // unknown.
    for (uint32_t i = 0; good && i < count; i++) {
        MetaTag* tag = MetaTag::readTag(in);
        if (!tag) good = false;
        else tags.add(tag);
    }
    if (good) return true;
    // Damage in a file is printed normally, a bad record from the network only on the verbose
    // channel.
    if (fromDisk) metaPrint("%s", failLine);
    else metaVerbosePrint("%s", failLine);
    return false;
}

bool Meta::toNetwork(zq_file* out) { return writeTags(out, false); }
bool Meta::fromNetwork(zq_file* in) { return readTags(in, false); }
bool Meta::toDisk(zq_file* out) { return writeTags(out, true); }
bool Meta::fromDisk(zq_file* in) { return readTags(in, true); }

int Meta::size() { return tagListSize(&tags); }

void Meta::copyFrom(Meta* other) {
    // Copying a record from itself would clear the source before it is read.
    if (!other || other == this) return;
    clear();
    LLNode* cursor = nullptr;
    while (MetaTag* tag = static_cast<MetaTag*>(LL::nextElement(&other->tags, cursor))) tags.add(tag->clone());
}

// The qualified call bypasses overrides of copyFrom, so only the tags are copied.
void Meta::assign(Meta* other) { Meta::copyFrom(other); }

// Takes ownership of the tag. Names are not compared: a second tag of the same name is kept, but
// lookups find the first.
void Meta::addTag(MetaTag* tag) {
    if (tag) tags.add(tag);
}

MetaTag* Meta::findTag(const char* name) {
    LLNode* node = findNode(name);
    return node ? tagOf(node) : nullptr;
}

// The kind is not checked here, so the caller must know it before casting the result.
void* Meta::getTagValue(const char* name) {
    MetaTag* tag = findTag(name);
    return tag ? tag->value() : nullptr;
}

// A null out only asks whether an int tag of that name exists.
bool Meta::lookupInt(const char* name, uint32_t* out) {
    MetaTag* tag = findTag(name);
    if (!tag || tag->getType() != MetaTag::TYPE_INT) return false;
    if (out) *out = *static_cast<uint32_t*>(tag->value());
    return true;
}

// A stored 0 and a missing tag look the same here; lookupInt tells them apart.
uint32_t Meta::getInt(const char* name) {
    uint32_t number = 0;
    return lookupInt(name, &number) ? number : 0;
}

float Meta::getFloat(const char* name) {
    MetaTag* tag = findTag(name);
    if (!tag || tag->getType() != MetaTag::TYPE_FLOAT) return 0.0f;
    return *static_cast<float*>(tag->value());
}

void Meta::getTagText(const char* name, char* buf, int len) {
    if (!buf || len <= 0) return;
    buf[0] = 0;
    if (MetaTag* tag = findTag(name)) tag->toText(buf, len);
}

bool Meta::textContains(const char* lowerPattern) {
    for (LLNode* n = nullptr; void* e = LL::nextElement(&tags, n);) {
        MetaTag* tag = static_cast<MetaTag*>(e);
        if (tag->getType() != MetaTag::TYPE_STRING) continue;
        const char* value = static_cast<const char*>(tag->value());
        if (value && zq_find_lowercase(value, lowerPattern)) return true;
    }
    return false;
}

bool Meta::setTagValue(const char* name, const void* value) {
    MetaTag* tag = findTag(name);
    if (!tag) return false;
    tag->setValue(value);
    return true;
}

void Meta::setTag(const char* name, const void* value, int type) {
    LLNode* node = findNode(name);
    if (node && tagOf(node)->getType() == type) {
        tagOf(node)->setValue(value);
        return;
    }
    // Made before the old tag is deleted, so an unknown type leaves the record as it was.
    MetaTag* made = MetaTag::makeTag(type, name, value);
    if (!made) return;
    if (!node) {
        tags.add(made);
        return;
    }
    // A tag of that name but another kind (from a foreign record) cannot take a
    // value of this kind: it is replaced where it stands.
    delete tagOf(node);
    node->element = made;
}

bool Meta::addEmptyTag(const char* name, int type) {
    if (findTag(name)) return false;
    MetaTag* made = MetaTag::makeTag(type, name, nullptr);
    if (!made) return false;
    tags.add(made);
    return true;
}

void Meta::removeTag(const char* name) {
    MetaTag* tag = findTag(name);
    if (!tag) return;
    // Unlinked before the delete, so the list never holds a freed tag. A second tag of that name
    // stays and becomes the one lookups find.
    tags.removeItem(tag);
    delete tag;
}

void Meta::clear() {
    LLNode* cursor = nullptr;
    while (MetaTag* tag = static_cast<MetaTag*>(LL::nextElement(&tags, cursor))) delete tag;
    tags.removeAll();
}

void Meta::setSpecialTag(int id, const void* value) {
    const SpecialTagEntry* entry = specialTagEntry(id);
    if (!entry) return;
    LLNode* node = findNode(entry->name);
    if (node && tagOf(node)->getType() == entry->type) {
        tagOf(node)->setValue(value);
        return;
    }
    // makeSpecialTag also stores the id in the tag, from which label() takes the printed name; a
    // tag from setTag has no id.
    MetaTag* made = MetaTag::makeSpecialTag(id, value);
    if (!made) return;
    if (!node) {
        tags.add(made);
        return;
    }
    delete tagOf(node);
    node->element = made;
}

void Meta::removeSpecialTag(int id) {
    if (const SpecialTagEntry* entry = specialTagEntry(id)) removeTag(entry->name);
}

uint32_t Meta::getSpecialInt(int id) {
    const SpecialTagEntry* entry = specialTagEntry(id);
    return entry ? getInt(entry->name) : 0;
}

void* Meta::getSpecialTagValue(int id) {
    const SpecialTagEntry* entry = specialTagEntry(id);
    return entry ? getTagValue(entry->name) : nullptr;
}

void Meta::getSpecialTagText(int id, char* buf, int len) {
    if (!buf || len <= 0) return;
    buf[0] = 0;
    if (const SpecialTagEntry* entry = specialTagEntry(id)) getTagText(entry->name, buf, len);
}

const char* Meta::getName() {
    // A record from elsewhere may hold this name with another kind, so the kind is checked before
    // the cast to text. The result can be a literal and must not be freed.
    MetaTag* tag = findTag(g_specialTags[ST_NAME].name);
    if (tag && tag->getType() == MetaTag::TYPE_STRING) {
        const char* text = static_cast<const char*>(tag->value());
        if (text) return text;
    }
    return "????";
}

void Meta::setName(const char* name) { setSpecialTag(ST_NAME, name); }

void Meta::setNameTag(const char* name) { setSpecialTag(ST_NAME, name); }

void Meta::setSize(uint32_t size) { setSpecialTag(ST_SIZE, &size); }

uint32_t Meta::getSize() { return getSpecialInt(ST_SIZE); }

void Meta::print() {
    LLNode* cursor = nullptr;
    while (MetaTag* tag = static_cast<MetaTag*>(LL::nextElement(&tags, cursor))) {
        char text[255];
        tag->toText(text, sizeof text);
        // Names and values of tags come from peers and servers.
        metaPrintFlush("%s: %s\n", consoleText(tag->label()).c_str(), consoleText(text).c_str());
    }
}
