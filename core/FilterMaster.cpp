/*
 * Keeps a list of words and drops the records that match one of them. Each word is held twice, as
 * given in words for getText and in lower case in patterns for matching, and both containers are
 * filled and emptied together. The public methods take the lock and then call the Unlocked
 * helpers, which do not take it themselves.
 */
#include "core/FilterMaster.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/meta/DamagedFile.h"
#include "common/meta/Meta.h"
#include "common/meta/MetaOutput.h"
#include "common/records/FileList.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

FilterMaster::FilterMaster() : path("") {}

FilterMaster::~FilterMaster() { clearUnlocked(); }

void FilterMaster::clearUnlocked() {
    for (LLNode* n = nullptr; void* e = LL::nextElement(&words, n);) delete static_cast<zq_str*>(e);
    words.clear();
    patterns.clear();
}

void FilterMaster::addWordUnlocked(const char* text) {
    if (!text || !*text) return;
    words.append(new zq_str(text));
    zq_str lowered(text);
    lowered.to_lower();
    patterns.emplace_back(lowered.c_str());
}

bool FilterMaster::matchesUnlocked(Meta* record) {
    for (const std::string& pattern : patterns)
        if (record->textContains(pattern.c_str())) return true;
    return false;
}

void FilterMaster::clear() {
    zq_mutex_guard guard(lock);
    clearUnlocked();
}

void FilterMaster::addWord(const char* text) {
    zq_mutex_guard guard(lock);
    addWordUnlocked(text);
}

bool FilterMaster::load(const char* filePath) {
    zq_mutex_guard guard(lock);
    clearUnlocked();
    // Set before the open, so after a failed load a saveText with a null path still targets this
    // file.
    path = filePath ? filePath : "";
    FILE* f = filePath ? zq_open_text_file(filePath) : nullptr;
    if (!f) {
        // A FIFO or a device in the word list's place is never waited on, and is told.
        bool notRegular = filePath && (errno == EINVAL || errno == EISDIR);
        if (notRegular && !notRegularTold) DamagedFile::notRegular(filePath);
        notRegularTold = notRegular;
        return false;
    }
    notRegularTold = false;
    char line[LINE_BUFFER];
    // A line of 300 characters arrives as 255 and then 45, which makes two words; blank lines are
    // skipped by addWordUnlocked.
    while (fgets(line, sizeof line, f)) {
        // strcspn gives the string's length when the character is absent, so a last line without a
        // newline stays whole; "abc\r\n" ends as "abc".
        line[strcspn(line, "\n")] = 0;
        line[strcspn(line, "\r")] = 0;
        addWordUnlocked(line);
    }
    fclose(f);
    return true;
}

void FilterMaster::filterList(FileList* list) {
    if (!list) return;
    zq_mutex_guard guard(lock);
    if (patterns.empty()) return;
    std::vector<Meta*> kept;
    std::vector<Meta*> dropped;
    {
        LLsafe::Guard records(list->getList());
        for (LLNode* n = nullptr; void* e = records.next(n);) {
            Meta* record = static_cast<Meta*>(e);
            (matchesUnlocked(record) ? dropped : kept).push_back(record);
        }
        // Rebuilt in one pass, so a long result list costs no more than its length.
        if (!dropped.empty()) {
            // The kept records go back in their old order; clear must only unlink them, since they
            // are added again right after.
            records.clear();
            for (Meta* record : kept) records.add(record);
        }
    }
    // Deleted after the list's guard is released, when the list no longer holds them.
    for (Meta* record : dropped) delete record;
}

bool FilterMaster::matches(Meta* record) {
    zq_mutex_guard guard(lock);
    return record && matchesUnlocked(record);
}

void FilterMaster::getText(zq_str& out) {
    zq_mutex_guard guard(lock);
    std::string joined;
    for (LLNode* n = nullptr; void* e = LL::nextElement(&words, n);) {
        joined += static_cast<zq_str*>(e)->c_str();
        joined += "\r\n";
    }
    out = joined.c_str();
}

// Only the file changes: the words in memory stay as they are until the next load. Null or empty
// text skips the write but still commits.
bool FilterMaster::saveText(const char* text, const char* filePath) {
    zq_mutex_guard guard(lock);
    const char* target = filePath ? filePath : path.c_str();
    if (!target || !*target) return false;
    // Written whole beside the file and renamed over it, so a failed write
    // leaves the previous word list.
    zq_safe_file file(target, ZQ_WRITE | ZQ_TRUNCATE);
    zq_file* out = file.getFile();
    int length = text ? static_cast<int>(strlen(text)) : 0;
    if (out && length > 0) out->write(text, length);
    if (out && file.commit()) return true;
    reportSaveFailure(target, file.reason());
    return false;
}

int FilterMaster::wordCount() {
    zq_mutex_guard guard(lock);
    return words.count();
}
