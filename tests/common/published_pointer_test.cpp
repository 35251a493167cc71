#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/thread/PublishedPointer.h"

namespace {

struct Interface {
    explicit Interface(int v) : value(v) {}
    virtual ~Interface() {}
    virtual int read() const { return value; }
    int value;
};

}  // namespace

// One thread installs new interfaces while others print through the pointer, as
// the main thread does when a remote controller takes over with the core and hash
// threads running: every reader sees either the old object or the whole new one.
TEST(PublishedPointer, ReadersSeeWholeObjectsWhileTheWriterReplacesThem) {
    std::vector<std::unique_ptr<Interface>> kept;
    kept.emplace_back(new Interface(1));
    PublishedPointer<Interface> current(kept.back().get());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                Interface* seen = current;
                if (!seen || seen->read() < 1) bad++;
                if (current->read() < 1) bad++;
            }
        });
    for (int i = 2; i < 300; ++i) {
        kept.emplace_back(new Interface(i));
        current = kept.back().get();
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(current->read(), 299);
    EXPECT_EQ(current.get(), kept.back().get());
}

TEST(PublishedPointer, ReadsAndComparesLikeAPlainPointer) {
    Interface one(1);
    PublishedPointer<Interface> p;
    EXPECT_FALSE(p);
    EXPECT_EQ(p.get(), nullptr);
    p = &one;
    EXPECT_TRUE(p);
    EXPECT_TRUE(p == &one);
    Interface* plain = p;
    EXPECT_EQ(plain, &one);
    p = nullptr;
    EXPECT_FALSE(p);
}
