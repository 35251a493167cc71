#pragma once
#include <string>
#include <vector>

#include "common/list/LL.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

class FileList;
class Meta;

// The word filter over search results: the words of "filters.txt" (one per line);
// a result with a text tag that contains any of them, whatever the case, is dropped.
// Every operation takes the filter's lock, so a reload never meets a filtering.
class FilterMaster {
public:
    // Lines are read in pieces of at most this many bytes, each piece a word.
    static constexpr int LINE_BUFFER = 256;

    FilterMaster();
    FilterMaster(const FilterMaster&) = delete;
    FilterMaster& operator=(const FilterMaster&) = delete;
    virtual ~FilterMaster();

    // Replaces the words with the file's; false (and no words) when it cannot be read.
    bool load(const char* path);
    void addWord(const char* text);
    void clear();
    // Takes every record that the words match out of the list and deletes it.
    void filterList(FileList* list);
    bool matches(Meta* record);
    // The words, each followed by "\r\n".
    void getText(zq_str& out);
    // Writes the text to the path (the loaded path when null); false when it
    // cannot be opened.
    bool saveText(const char* text, const char* path);
    int wordCount();

private:
    void clearUnlocked();
    void addWordUnlocked(const char* text);
    bool matchesUnlocked(Meta* record);

    zq_mutex lock;
    zq_str path;
    // Something other than a regular file at the path is told once, not at every reload.
    bool notRegularTold = false;
    LL words;
    // The words in lower case, as they are matched.
    std::vector<std::string> patterns;
};
