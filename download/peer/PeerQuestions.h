#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"

// What this client asked one peer and has not had answered yet. Browse
// answers and hash sets are taken only as answers to these questions, each
// once; anything else a peer sends of those kinds was never asked for.
// Core thread only, like the connection that holds it.
class PeerQuestions {
public:
    // Open questions of one kind kept per peer; asking more forgets the oldest.
    static constexpr size_t MAX_OPEN = 8;

    void askDirList() { dirList = true; }
    void askDirFiles(const std::string& directory);
    void askHashSet(const UniqueID& fileHash);

    // Each is true once per question asked, and closes that question.
    bool answerDirList();
    bool answerDirFiles(const std::string& directory);
    bool answerHashSet(const UniqueID& fileHash);
    // "Gives out no files" answers every open browse question at once.
    bool answerNoFiles();

    bool browseOpen() const { return dirList || !dirFiles.empty(); }
    bool hashSetOpen(const UniqueID& fileHash) const;

private:
    bool dirList = false;
    std::vector<std::string> dirFiles;
    std::vector<UniqueID> hashSets;
};
