#include "core/FilterMaster.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/meta/Meta.h"
#include "common/records/FileList.h"
#include "server/Search.h"
#include "server/SearchNodes.h"

FilterMaster::FilterMaster() : path(""), expression(new Search()) { expression->addRef(); }

FilterMaster::~FilterMaster() {
    clearUnlocked();
    expression->release();
}

void FilterMaster::clearUnlocked() {
    for (LLNode* n = nullptr; void* e = LL::nextElement(&words, n);) delete static_cast<zq_str*>(e);
    words.clear();
    expression->reset();
}

void FilterMaster::addWordUnlocked(const char* text) {
    if (!text || !*text) return;
    words.append(new zq_str(text));
    expression->addTerm(new SN_FindStr(text), SN_Compound::OR);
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
    path = filePath ? filePath : "";
    FILE* f = filePath ? fopen(filePath, "r") : nullptr;
    if (!f) return false;
    char line[LINE_BUFFER];
    while (fgets(line, sizeof line, f)) {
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
    if (expression->isEmpty()) return;
    std::vector<Meta*> dropped;
    list->lock();
    LL* records = list->getList();
    for (LLNode* n = nullptr; void* e = LL::nextElement(records, n);) {
        Meta* record = static_cast<Meta*>(e);
        if (expression->matchesRecord(record)) dropped.push_back(record);
    }
    for (Meta* record : dropped) records->removeItem(record);
    list->unlock();
    for (Meta* record : dropped) delete record;
}

bool FilterMaster::matches(Meta* record) {
    zq_mutex_guard guard(lock);
    return record && !expression->isEmpty() && expression->matchesRecord(record);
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

bool FilterMaster::saveText(const char* text, const char* filePath) {
    zq_mutex_guard guard(lock);
    const char* target = filePath ? filePath : path.c_str();
    FILE* f = target && *target ? fopen(target, "w") : nullptr;
    if (!f) return false;
    if (text) fputs(text, f);
    fclose(f);
    return true;
}

int FilterMaster::wordCount() {
    zq_mutex_guard guard(lock);
    return words.count();
}
