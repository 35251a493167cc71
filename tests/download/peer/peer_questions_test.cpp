// The questions a connection keeps open: each answered once, answers to other
// questions refused, and no more than a few kept of each kind.
#include <gtest/gtest.h>

#include <string>

#include "download/peer/PeerQuestions.h"

namespace {

UniqueID hashOf(uint8_t first) {
    UniqueID hash;
    hash.data[0] = first;
    return hash;
}

TEST(PeerQuestions, EachQuestionIsAnsweredOnce) {
    PeerQuestions q;
    EXPECT_FALSE(q.answerDirList());
    EXPECT_FALSE(q.answerDirFiles("/a"));
    EXPECT_FALSE(q.answerHashSet(hashOf(1)));
    EXPECT_FALSE(q.answerNoFiles());

    q.askDirList();
    q.askDirFiles("/a");
    q.askHashSet(hashOf(1));
    EXPECT_TRUE(q.browseOpen());
    EXPECT_FALSE(q.answerDirFiles("/b"));
    EXPECT_FALSE(q.answerHashSet(hashOf(2)));
    EXPECT_TRUE(q.hashSetOpen(hashOf(1)));
    EXPECT_TRUE(q.answerDirList());
    EXPECT_FALSE(q.answerDirList());
    EXPECT_TRUE(q.answerDirFiles("/a"));
    EXPECT_FALSE(q.answerDirFiles("/a"));
    EXPECT_TRUE(q.answerHashSet(hashOf(1)));
    EXPECT_FALSE(q.answerHashSet(hashOf(1)));
    EXPECT_FALSE(q.browseOpen());

    // Asking twice for the same thing still takes one answer.
    q.askDirFiles("/a");
    q.askDirFiles("/a");
    EXPECT_TRUE(q.answerDirFiles("/a"));
    EXPECT_FALSE(q.answerDirFiles("/a"));
}

TEST(PeerQuestions, NoFilesAnswersEveryBrowseQuestion) {
    PeerQuestions q;
    q.askDirList();
    q.askDirFiles("/a");
    q.askHashSet(hashOf(1));
    EXPECT_TRUE(q.answerNoFiles());
    EXPECT_FALSE(q.browseOpen());
    EXPECT_FALSE(q.answerDirFiles("/a"));
    EXPECT_TRUE(q.answerHashSet(hashOf(1)));  // not a browse question
}

TEST(PeerQuestions, OnlyTheLatestQuestionsOfAKindAreKept) {
    PeerQuestions q;
    for (size_t i = 0; i <= PeerQuestions::MAX_OPEN; i++) {
        q.askDirFiles("/d" + std::to_string(i));
        q.askHashSet(hashOf(static_cast<uint8_t>(i + 1)));
    }
    // The oldest of each kind was forgotten; the others are still open.
    EXPECT_FALSE(q.answerDirFiles("/d0"));
    EXPECT_FALSE(q.answerHashSet(hashOf(1)));
    for (size_t i = 1; i <= PeerQuestions::MAX_OPEN; i++) {
        EXPECT_TRUE(q.answerDirFiles("/d" + std::to_string(i)));
        EXPECT_TRUE(q.answerHashSet(hashOf(static_cast<uint8_t>(i + 1))));
    }
}

}  // namespace
