#pragma once

// The common properties of records are special tags: their name is one byte
// holding a small id, and their kind and label come from this fixed table.
enum SpecialTagId {
    ST_NAME = 1,
    ST_SIZE = 2,
    ST_TYPE = 3,
    ST_FORMAT = 4,
    ST_COLLECTION_TYPE = 5,
    ST_PART_PATH = 6,
    ST_PART_HASH = 7,
    ST_PART_TRANS = 8,
    ST_GAP_START = 9,
    ST_GAP_END = 10,
    ST_DESCRIPTION = 11,
    ST_PING = 12,
    ST_HISTORY = 13,
    ST_PREF = 14,
    ST_PORT = 15,
    ST_IP = 16,
    ST_VERSION = 17,
    ST_TEMP_FILE_NAME = 18,
    ST_PRIORITY = 19,               // a shared file's upload priority; stays local
    ST_STATE = 20,
    ST_AVAILABILITY = 21,
    ST_QTIME = 22,
    ST_PARTS = 23,
    ST_DOWNLOAD_PRIORITY = 24,
};

constexpr int SPECIAL_TAG_COUNT = 25;   // entry 0 is never used

// A plain record, so that the table is complete before any constructor runs.
struct SpecialTagEntry {
    static constexpr int MAX_LABEL = 63;
    int type;                       // MetaTag type code
    unsigned char flag1;
    unsigned char flag2;
    char name[2];                   // the one-byte name {id, 0}
    char label[MAX_LABEL + 1];      // longer labels are cut
};

// True for the ids that have an entry (1 to 24); any other one-byte name is an
// ordinary name.
inline bool isSpecialTagId(int id) { return id >= 1 && id < SPECIAL_TAG_COUNT; }

// The global table, indexed by id; kinds, flags and names are fixed; the labels
// are the English ones until a language replaces them.
extern SpecialTagEntry g_specialTags[SPECIAL_TAG_COUNT];

// Sets (back) the English labels; called once at start-up.
void initSpecialTags();
// Replaces the labels of ids 1 to 5, 11, 15, 16, 17, 19 and 21, in that order,
// with the eleven texts given (the message texts of the chosen language).
void relabelSpecialTags(const char* const texts[11]);
// The entry of an id, or null outside 1 to 24.
const SpecialTagEntry* specialTagEntry(int id);
