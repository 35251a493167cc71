/*
 * Keeps a peer's open questions as one flag for the directory list and two small vectors, oldest
 * first, for directory files and hash sets. Asking adds an entry; the matching answer removes it
 * and reports whether it was there, so a repeated answer gives false until the question is asked
 * again.
 */
#include "download/peer/PeerQuestions.h"

#include <algorithm>

namespace {

template <class T> void remember(std::vector<T>& open, const T& question) {
    if (std::find(open.begin(), open.end(), question) != open.end()) return;
    // With eight open, a ninth distinct question pushes out the first, whose late answer then
    // gives false.
    if (open.size() >= PeerQuestions::MAX_OPEN) open.erase(open.begin());
    open.push_back(question);
}

template <class T> bool close(std::vector<T>& open, const T& question) {
    auto at = std::find(open.begin(), open.end(), question);
    if (at == open.end()) return false;
    open.erase(at);
    return true;
}

}  // namespace

void PeerQuestions::askDirFiles(const std::string& directory) { remember(dirFiles, directory); }

void PeerQuestions::askHashSet(const UniqueID& fileHash) { remember(hashSets, fileHash); }

bool PeerQuestions::answerDirList() {
    bool asked = dirList;
    dirList = false;
    return asked;
}

bool PeerQuestions::answerDirFiles(const std::string& directory) { return close(dirFiles, directory); }

bool PeerQuestions::answerHashSet(const UniqueID& fileHash) { return close(hashSets, fileHash); }

bool PeerQuestions::answerNoFiles() {
    // Read before the clearing below, which would make it false.
    bool asked = browseOpen();
    dirList = false;
    dirFiles.clear();
    return asked;
}

bool PeerQuestions::hashSetOpen(const UniqueID& fileHash) const {
    return std::find(hashSets.begin(), hashSets.end(), fileHash) != hashSets.end();
}
