/*
 * Writes a list as a u32 count followed by its elements, and adds up the size of that form. One
 * template serves tags and records, for disk and for wire. The list's pointers are cast without a
 * check, so a list must hold exactly the class its caller names.
 */
#include "common/meta/Serializable.h"
#include "common/list/LL.h"
#include "common/meta/Meta.h"
#include "common/meta/MetaOutput.h"
#include "common/meta/MetaTag.h"
#include "zqmin/file/zq_file.h"

int64_t Serializable::bytesLeft(zq_file* in) {
    // A position past the end counts as nothing left, never as a negative number.
    int64_t left = in->size() - in->tell();
    return left > 0 ? left : 0;
}

// Lists hold their elements as untyped pointers to the element's own class.
template <class Element>
static bool writeElements(LL* elements, zq_file* out, bool toDisk, const char* failLine, bool stopAtFailure) {
    // The count goes out first and is not corrected later. If the second of three records fails,
    // the count stays 3, the third is still written and the result is false.
    if (out->write_32(static_cast<uint32_t>(elements->getCount())) != 4) return false;
    bool good = true;
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(elements, cursor)) {
        Element* item = static_cast<Element*>(element);
        if (toDisk ? item->toDisk(out) : item->toNetwork(out)) continue;
        metaPrint("%s", failLine);
        good = false;
        if (stopAtFailure) break;
    }
    return good;
}

bool Serializable::saveTagList(LL* tags, zq_file* out) {
    return writeElements<MetaTag>(tags, out, true, "ERROR: Serializable::saveList()3\n", true);
}

bool Serializable::saveTagListToNetwork(LL* tags, zq_file* out) {
    return writeElements<MetaTag>(tags, out, false, "ERROR: Serializable::saveList()3\n", true);
}

bool Serializable::saveList(LL* records, zq_file* out) {
    return writeElements<Meta>(records, out, true, "ERROR: Serializable::saveList()\n", false);
}

bool Serializable::saveListToNetwork(LL* records, zq_file* out) {
    return writeElements<Meta>(records, out, false, "ERROR: Serializable::saveList()2\n", false);
}

// Summed wide: blobs read from a large file could carry an int total past its
// range. A form that long cannot be sent or stored anyway.
template <class Element>
static int sizeOfElements(LL* elements) {
    // Starts with the 4 bytes of the count. An element's size may itself be capped at INT32_MAX,
    // so two large blobs are enough to pass the int range.
    int64_t total = 4;
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(elements, cursor)) total += static_cast<Element*>(element)->size();
    return total < INT32_MAX ? static_cast<int>(total) : INT32_MAX;
}

int Serializable::tagListSize(LL* tags) { return sizeOfElements<MetaTag>(tags); }

int Serializable::listSize(LL* records) { return sizeOfElements<Meta>(records); }
