/*
 * Holds the one table that gives each special tag id its type code, flags, one-byte name and
 * label. The compiler builds it whole from the rows below; afterwards the functions here change
 * only the labels, all through setLabel. Lookups hand out pointers into the table itself, so a new
 * label shows through pointers taken earlier. Nothing here takes a lock, so labels must not be
 * replaced while another thread reads them.
 */
#include "common/meta/OneByteTags.h"
#include <cstdio>
#include "common/meta/MetaTag.h"

namespace {

// Indexed by id, like the table. Ids 19 and 24 share the text "Priority".
constexpr const char* k_englishLabels[SPECIAL_TAG_COUNT] = {
    "",        "Name",    "Size",    "Type",       "Format",       "Collection Type", "Part path",
    "Part Hash", "part trans", "gap start", "gap end", "Description", "ping",       "history",
    "pref",    "Port",    "IP",      "Version",    "tempFileName", "Priority",        "state",
    "Availability", "QTime", "parts", "Priority",
};

// The English label is there from the start, so that a record printed before
// start-up has filled the table still shows its labels.
constexpr SpecialTagEntry entry(int id, int type, unsigned char flag1) {
    SpecialTagEntry made{type, flag1, 0, {static_cast<char>(id), 0}, {}};
    const char* label = k_englishLabels[id];
    // Stops after 63 characters; the array began as zeros, so the last byte still ends the text.
    for (int i = 0; label[i] && i < SpecialTagEntry::MAX_LABEL; i++) made.label[i] = label[i];
    return made;
}

// Ids whose labels follow the language, in the order of their texts.
const int k_relabelled[11] = {1, 2, 3, 4, 5, 11, 15, 16, 17, 19, 21};

void setLabel(int id, const char* text) {
    snprintf(g_specialTags[id].label, sizeof g_specialTags[id].label, "%s", text ? text : "");
}

}  // namespace

// The rows must stay in id order: lookups go by position, while each row takes its name and label
// from the id passed to entry(). constinit refuses a row that can't be computed at compile time.
constinit SpecialTagEntry g_specialTags[SPECIAL_TAG_COUNT] = {
    entry(0, 0, 0),
    entry(ST_NAME, MetaTag::TYPE_STRING, 1),
    entry(ST_SIZE, MetaTag::TYPE_INT, 0),
    entry(ST_TYPE, MetaTag::TYPE_STRING, 0),
    entry(ST_FORMAT, MetaTag::TYPE_STRING, 0),
    entry(ST_COLLECTION_TYPE, MetaTag::TYPE_STRING, 1),
    entry(ST_PART_PATH, MetaTag::TYPE_STRING, 0),
    entry(ST_PART_HASH, MetaTag::TYPE_128, 0),
    entry(ST_PART_TRANS, MetaTag::TYPE_INT, 0),
    entry(ST_GAP_START, MetaTag::TYPE_INT, 0),
    entry(ST_GAP_END, MetaTag::TYPE_INT, 0),
    entry(ST_DESCRIPTION, MetaTag::TYPE_STRING, 1),
    entry(ST_PING, MetaTag::TYPE_INT, 0),
    entry(ST_HISTORY, MetaTag::TYPE_INT, 0),
    entry(ST_PREF, MetaTag::TYPE_INT, 0),
    entry(ST_PORT, MetaTag::TYPE_INT, 0),
    entry(ST_IP, MetaTag::TYPE_INT, 0),
    entry(ST_VERSION, MetaTag::TYPE_INT, 0),
    entry(ST_TEMP_FILE_NAME, MetaTag::TYPE_STRING, 0),
    entry(ST_PRIORITY, MetaTag::TYPE_INT, 0),
    entry(ST_STATE, MetaTag::TYPE_INT, 0),
    entry(ST_AVAILABILITY, MetaTag::TYPE_INT, 0),
    entry(ST_QTIME, MetaTag::TYPE_INT, 0),
    entry(ST_PARTS, MetaTag::TYPE_INT, 0),
    entry(ST_DOWNLOAD_PRIORITY, MetaTag::TYPE_INT, 0),
};

void initSpecialTags() {
    for (int id = 0; id < SPECIAL_TAG_COUNT; id++) setLabel(id, k_englishLabels[id]);
}

void relabelSpecialTags(const char* const texts[11]) {
    // texts[5], for example, goes to id 11. A null text keeps the label that is there, which may
    // come from the language set before.
    for (int i = 0; i < 11; i++)
        if (texts[i]) setLabel(k_relabelled[i], texts[i]);
}

const SpecialTagEntry* specialTagEntry(int id) {
    return isSpecialTagId(id) ? &g_specialTags[id] : nullptr;
}
