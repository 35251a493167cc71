// The accounting of failed checks per source: which source wrote which
// unverified bytes, whom a failed crumb or part check counts against, when a
// source is banned and for how long, what a ban costs the bytes it sent, and
// that "Corruption found" comes once per part and source.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/core/capture_ui.h"
#include "common/records/UserMeta.h"
#include "download/partial/DataOrigins.h"
#include "download/sources/SourceFailures.h"
#include "tests/download/partial_file_support.h"

using namespace pftest;

namespace {

UserMeta userAt(uint32_t ip, uint16_t port) {
    UserMeta user;
    user.clientId = ip;
    user.port = port;
    return user;
}

const uint32_t HONEST_IP = 0x0100007F, GARBAGE_IP = 0x0200007F, OTHER_IP = 0x0300007F;

}  // namespace

TEST(DataOrigins, RunsMergeSplitAndAreTakenBySource) {
    DataOrigins origins;
    origins.wrote(0, 100, 1);
    origins.wrote(100, 200, 1);  // joins the run before it
    origins.wrote(200, 300, 2);
    origins.wrote(400, 500, 1);
    EXPECT_EQ(origins.runCount(), 3u);
    EXPECT_EQ(origins.originsIn(150, 250), (std::vector<int>{1, 2}));
    EXPECT_EQ(origins.originsIn(300, 400), (std::vector<int>{}));
    EXPECT_EQ(origins.originsIn(0, 1), (std::vector<int>{1}));
    // Bytes of no known source: not recorded, and no longer the first one's
    // (its bytes around them stay its own).
    origins.wrote(10, 20, -1);
    EXPECT_EQ(origins.originsIn(10, 20), (std::vector<int>{}));
    EXPECT_EQ(origins.originsIn(0, 100), (std::vector<int>{1}));
    // Forgetting the middle of a run keeps both ends.
    origins.forget(50, 60);
    EXPECT_EQ(origins.originsIn(50, 60), (std::vector<int>{}));
    EXPECT_EQ(origins.originsIn(40, 50), (std::vector<int>{1}));
    EXPECT_EQ(origins.originsIn(60, 61), (std::vector<int>{1}));
    std::vector<Gap> taken = origins.takeOrigin(1);
    EXPECT_EQ(taken, (std::vector<Gap>{{0, 10}, {20, 50}, {60, 200}, {400, 500}}));
    EXPECT_EQ(origins.originsIn(0, 1000), (std::vector<int>{2}));
}

TEST(SourceFailures, WhomAFailedCheckCountsAgainst) {
    UserMeta honest = userAt(HONEST_IP, 4662), garbage = userAt(GARBAGE_IP, 4662), other = userAt(OTHER_IP, 4662);
    struct Case {
        const char* name;
        bool honestProven;
        std::vector<std::vector<int>> checks;  // origins of each failed check: 0 honest, 1 garbage, 2 other
        std::vector<int> failuresAfter;        // per origin, 0 when banned
        std::vector<bool> bannedAfter;
    };
    const int D = SourceFailures::SOURCE_FAILURES_DROPPED;
    std::vector<Case> cases = {
        {"one source alone, each failure counts", false, {{1}, {1}}, {0, 2, 0}, {false, false, false}},
        {"the limit bans it", false, std::vector<std::vector<int>>(size_t(D), {1}), {0, 0, 0}, {false, true, false}},
        {"beside a proven source only the other is blamed", true, {{0, 1}, {0, 1}}, {0, 2, 0}, {false, false, false}},
        {"two proven-less sources share the blame", false, {{0, 1}, {1}}, {1, 2, 0}, {false, false, false}},
        {"a proven source alone is blamed", true, {{0}}, {1, 0, 0}, {false, false, false}},
        {"two proven-less sources tied at the limit: neither is dropped", false,
         std::vector<std::vector<int>>(size_t(D + 1), {0, 1}), {D - 1, D - 1, 0}, {false, false, false}},
        {"the one that also failed alone is dropped", false,
         {{0, 1}, {0, 1}, {1}}, {D - 1, 0, 0}, {false, true, false}},
        {"a source blamed beside others again and again is never dropped", false,
         {{0, 1}, {0, 2}, {0, 1}, {0, 2}, {0, 1}}, {D - 1, D - 1, 2}, {false, false, false}},
        {"one that failed alone once is dropped only by a failure of its own", false,
         {{0}, {0, 1}, {0, 2}, {0, 1}, {0}}, {0, D - 1, 1}, {true, false, false}},
        {"failures of a banned source no longer count", false,
         std::vector<std::vector<int>>(size_t(D + 2), {1}), {0, 0, 0}, {false, true, false}},
    };
    for (const Case& c : cases) {
        SourceFailures failures;
        ASSERT_EQ(failures.originOf(&honest), 0);
        ASSERT_EQ(failures.originOf(&garbage), 1);
        ASSERT_EQ(failures.originOf(&other), 2);
        EXPECT_EQ(failures.originOf(&garbage), 1) << "a user keeps its number";
        if (c.honestProven) failures.proven({0});
        int bans = 0;
        for (const auto& check : c.checks) bans += int(failures.failed(check).size());
        for (int o = 0; o < 3; o++) {
            EXPECT_EQ(failures.failures(o), c.failuresAfter[size_t(o)]) << c.name << " origin " << o;
            EXPECT_EQ(failures.isBanned(o), c.bannedAfter[size_t(o)]) << c.name << " origin " << o;
        }
        int banned = 0;
        for (bool b : c.bannedAfter) banned += b;
        EXPECT_EQ(bans, banned) << c.name << ": each ban is reported once";
    }
}

TEST(SourceFailures, ABanLastsItsTimeWhateverTheAnnouncements) {
    SourceFailures failures;
    UserMeta garbage = userAt(GARBAGE_IP, 4662);
    int origin = failures.originOf(&garbage);
    for (int i = 0; i < SourceFailures::SOURCE_FAILURES_DROPPED; i++) failures.failed({origin});
    // The same user, announced again in a new record (same address and port).
    UserMeta again = userAt(GARBAGE_IP, 4662);
    EXPECT_TRUE(failures.isBanned(&again));
    EXPECT_FALSE(failures.isBanned(nullptr));
    failures.tick(int(SourceFailures::SOURCE_BAN_MS - 1));
    EXPECT_TRUE(failures.isBanned(&again));
    failures.tick(1);
    EXPECT_FALSE(failures.isBanned(&again));
    // After its ban it starts again from no failures.
    EXPECT_EQ(failures.failures(origin), 0);
    // A failure proved wrong (the crumb hash was the fault) is taken back.
    failures.failed({origin});
    failures.forgive({origin});
    EXPECT_EQ(failures.failures(origin), 0);
}

TEST(SourceFailures, TheTableOfSourcesIsBoundedAndTheOldestGoesFirst) {
    // Identities that keep coming (a source that escapes its ban under a new
    // one each time) are still counted: each takes the place of the one heard
    // from longest ago, never of a banned one.
    SourceFailures failures;
    const size_t MAX = SourceFailures::MAX_KNOWN_SOURCES;
    UserMeta banned = userAt(0x0A000001u, 4662), recent = userAt(0x0A000002u, 4662);
    int bannedOrigin = failures.originOf(&banned);
    for (int i = 0; i < SourceFailures::SOURCE_FAILURES_DROPPED; i++) failures.failed({bannedOrigin});
    ASSERT_TRUE(failures.isBanned(bannedOrigin));
    int recentOrigin = failures.originOf(&recent);
    failures.failed({recentOrigin});
    for (size_t i = 0; i < 3 * MAX; i++) {
        UserMeta user = userAt(0x01000000u + uint32_t(i), 4662);
        int origin = failures.originOf(&user);
        ASSERT_GE(origin, 0);
        EXPECT_EQ(failures.failed({origin}).size(), 0u);
        EXPECT_EQ(failures.failures(origin), 1) << "a newcomer is counted";
        // The recent source keeps being heard from.
        ASSERT_EQ(failures.originOf(&recent), recentOrigin);
        EXPECT_LE(failures.knownCount(), MAX);
    }
    EXPECT_EQ(failures.knownCount(), MAX);
    EXPECT_EQ(failures.failuresOf(&recent), 1);
    EXPECT_TRUE(failures.isBanned(&banned)) << "a ban outlives the identities that came after it";
    // The first newcomers were forgotten: their numbers stand for no one, and
    // come back new (with no failures) under a number never given before.
    UserMeta first = userAt(0x01000000u, 4662);
    EXPECT_EQ(failures.failuresOf(&first), 0);
    EXPECT_EQ(failures.userOf(2), nullptr);
    EXPECT_TRUE(failures.failed({2}).empty());
    EXPECT_GT(failures.originOf(&first), int(3 * MAX));
    EXPECT_EQ(failures.originOf(nullptr), -1);
    EXPECT_TRUE(failures.failed({-1, 99999}).empty());
}

namespace {

class BlameTest : public ::testing::Test {
protected:
    BlameTest() : context(root.path), honest(userAt(HONEST_IP, 4662)), garbage(userAt(GARBAGE_IP, 4662)) {}

    void SetUp() override {
        bytes = makeBytes(10 * CRUMB_SIZE, 31);
        noise = makeBytes(10 * CRUMB_SIZE, 77);
        record.reset(recordOf(root.path, "b.bin", bytes, true));
        file = new PartialFile(nullptr, &context);
        ASSERT_TRUE(file->createNew(record.get()));
        file->addRef();
    }
    void TearDown() override { file->release(); }

    bool write(const Bytes& from, uint32_t start, uint32_t end, UserMeta* user) {
        return writeRange(*file, from, start, end, user);
    }
    bool crumb(const Bytes& from, uint32_t c, UserMeta* user) {
        return write(from, c * CRUMB_SIZE, (c + 1) * CRUMB_SIZE, user);
    }
    size_t lines(const char* text) {
        std::string shown = ui.shown();
        size_t count = 0;
        for (size_t at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1)) count++;
        return count;
    }

    TempRoot root;
    CaptureUI ui;
    TestContext context;
    UserMeta honest, garbage;
    Bytes bytes, noise;
    std::unique_ptr<FileMeta> record;
    PartialFile* file = nullptr;
};

}  // namespace

TEST_F(BlameTest, InABatchTheCrumbsThatPassAreJudgedBeforeTheFailures) {
    // Crumb 0 mixes garbage with honest bytes and comes first; crumbs 1 to 3 are
    // the honest source's alone, and one block of it makes all four whole.
    // Judged together, the honest source has proven itself by the time crumb 0
    // fails, so only the garbage source is counted.
    writeBlockOnly(*file, noise, 0, CRUMB_SIZE / 2, &garbage);
    writeBlockOnly(*file, bytes, CRUMB_SIZE / 2, 4 * CRUMB_SIZE, &honest);
    for (int c = 1; c <= 3; c++) EXPECT_TRUE(file->isCrumbVerified(c)) << c;
    EXPECT_FALSE(file->isCrumbVerified(0));
    EXPECT_EQ(file->sourceFailures(&honest), 0);
    EXPECT_EQ(file->sourceFailures(&garbage), 1);
}

TEST_F(BlameTest, AGarbageSourceIsBannedAndLosesItsUncheckedBytes) {
    const int D = SourceFailures::SOURCE_FAILURES_DROPPED;
    crumb(bytes, 0, &honest);
    ASSERT_TRUE(file->isCrumbVerified(0));
    // Half a crumb of garbage waits for the rest of its crumb, unchecked.
    write(noise, 9 * CRUMB_SIZE, 9 * CRUMB_SIZE + CRUMB_SIZE / 2, &garbage);
    for (int c = 1; c < D; c++) {
        crumb(noise, uint32_t(c), &garbage);
        EXPECT_EQ(file->sourceFailures(&garbage), c);
    }
    EXPECT_TRUE(file->takeBannedSources().empty());
    EXPECT_FALSE(file->isSourceBanned(&garbage));
    // The last failure allowed: banned, and its unchecked half crumb goes too.
    crumb(noise, uint32_t(D), &garbage);
    std::vector<UserMeta*> banned = file->takeBannedSources();
    ASSERT_EQ(banned.size(), 1u);
    EXPECT_TRUE(banned[0]->isSameUser(&garbage));
    EXPECT_TRUE(file->takeBannedSources().empty());
    EXPECT_TRUE(file->isSourceBanned(&garbage));
    EXPECT_FALSE(file->isSourceBanned(&honest));
    EXPECT_EQ(file->missingIn(9 * CRUMB_SIZE, 10 * CRUMB_SIZE), uint64_t(CRUMB_SIZE));
    // Whatever it still sends is not taken.
    crumb(noise, 5, &garbage);
    EXPECT_EQ(file->missingIn(5 * CRUMB_SIZE, 6 * CRUMB_SIZE), uint64_t(CRUMB_SIZE));
    // The honest crumb stays verified, and the console got one line for the
    // part and the garbage source, whatever the number of its failures.
    EXPECT_TRUE(file->isCrumbVerified(0));
    EXPECT_EQ(lines("Corruption found in b.bin"), 1u);
    EXPECT_EQ(file->sourceFailures(&honest), 0);
    // The honest source fills the file.
    for (uint32_t c = 1; c < 10; c++) crumb(bytes, c, &honest);
    EXPECT_TRUE(file->isEmpty());
    EXPECT_TRUE(file->isPartVerified(0));
    // The ban runs out.
    file->tickBans(int(SourceFailures::SOURCE_BAN_MS));
    EXPECT_FALSE(file->isSourceBanned(&garbage));
}

TEST_F(BlameTest, ACrumbSharedWithAProvenSourceCountsAgainstTheOtherOnly) {
    crumb(bytes, 0, &honest);
    ASSERT_TRUE(file->isCrumbVerified(0));
    // Crumb 1: the first half from the honest source, the second from garbage.
    write(bytes, CRUMB_SIZE, CRUMB_SIZE + CRUMB_SIZE / 2, &honest);
    write(noise, CRUMB_SIZE + CRUMB_SIZE / 2, 2 * CRUMB_SIZE, &garbage);
    EXPECT_FALSE(file->isCrumbVerified(1));
    EXPECT_EQ(file->sourceFailures(&garbage), 1);
    EXPECT_EQ(file->sourceFailures(&honest), 0);
    // One failed check, two sources: one line for each in this part.
    EXPECT_EQ(lines("Corruption found in b.bin"), 1u);
    write(noise, 3 * CRUMB_SIZE, 3 * CRUMB_SIZE + 100, &honest);
    write(noise, 3 * CRUMB_SIZE + 100, 4 * CRUMB_SIZE, &garbage);
    // Honest is proven; garbage is not; the line for (part, garbage) was shown.
    EXPECT_EQ(file->sourceFailures(&honest), 0);
    EXPECT_EQ(file->sourceFailures(&garbage), 2);
    EXPECT_EQ(lines("Corruption found in b.bin"), 1u);
}

TEST_F(BlameTest, APartThatFailsKeepsItsCrumbsProvenGood) {
    // Without crumb hashes the part decides alone; with them, only the crumbs
    // that fail their own hash go back when the part is wrong.
    for (uint32_t c = 0; c < 10; c++) {
        if (c == 6) continue;
        crumb(bytes, c, &honest);
    }
    // The last crumb's data is wrong and completes the part: the part's hash
    // fails, crumb 6 fails its own hash, and the rest stays.
    crumb(noise, 6, &garbage);
    EXPECT_FALSE(file->isPartVerified(0));
    EXPECT_EQ(file->gaps(), (std::vector<Gap>{{6 * CRUMB_SIZE, 7 * CRUMB_SIZE}}));
    for (uint32_t c = 0; c < 10; c++) EXPECT_EQ(file->isCrumbVerified(int(c)), c != 6) << c;
    EXPECT_EQ(file->sourceFailures(&garbage), 1);
    EXPECT_EQ(file->sourceFailures(&honest), 0);
    EXPECT_FALSE(crumb(bytes, 6, &honest));
    EXPECT_TRUE(file->isPartVerified(0));
}

TEST_F(BlameTest, ASourceDroppedWhileItsPartIsJudgedLeavesTheOthersUnblamed) {
    // The part is whole and wrong: its crumbs are judged one by one. The third
    // garbage crumb drops the garbage source, whose bytes in crumb 3 then go
    // back; the honest half left there is checked only once the crumb is whole
    // again, and the honest source is never counted for the garbage it
    // shared the crumb with.
    const int D = SourceFailures::SOURCE_FAILURES_DROPPED;
    const uint32_t mixed = uint32_t(D);
    const uint32_t half = mixed * CRUMB_SIZE + CRUMB_SIZE / 2;
    writeBlockOnly(*file, noise, 0, half, &garbage);
    writeBlockOnly(*file, bytes, half, 10 * CRUMB_SIZE, &honest);
    EXPECT_TRUE(file->isSourceBanned(&garbage));
    EXPECT_EQ(file->sourceFailures(&honest), 0);
    EXPECT_FALSE(file->isSourceBanned(&honest));
    EXPECT_EQ(file->missingIn(0, half), uint64_t(half));
    EXPECT_EQ(file->missingIn(half, 10 * CRUMB_SIZE), 0u);
    for (uint32_t c = mixed + 1; c < 10; c++) EXPECT_TRUE(file->isCrumbVerified(int(c))) << c;
    EXPECT_EQ(lines("Corruption found in b.bin"), 1u);
    // The honest source fills what went back, and the part is right.
    EXPECT_FALSE(write(bytes, 0, half, &honest));
    EXPECT_TRUE(file->isPartVerified(0));
    EXPECT_EQ(file->sourceFailures(&honest), 0);
}

TEST_F(BlameTest, CrumbsOfASourceThatHasNotProvedItselfAreCheckedAtOnce) {
    // Checks wait for a batch of crumbs, but not for bytes of a source whose
    // data never proved right: garbage is found out crumb by crumb, and an
    // honest source is trusted after its first crumb.
    writeBlockOnly(*file, noise, 0, CRUMB_SIZE, &garbage);
    EXPECT_EQ(file->sourceFailures(&garbage), 1);
    EXPECT_EQ(file->missingIn(0, CRUMB_SIZE), uint64_t(CRUMB_SIZE));
    writeBlockOnly(*file, bytes, CRUMB_SIZE, 2 * CRUMB_SIZE, &honest);
    EXPECT_TRUE(file->isCrumbVerified(1));
    // Proven: its next crumb waits for the others.
    writeBlockOnly(*file, bytes, 2 * CRUMB_SIZE, 3 * CRUMB_SIZE, &honest);
    EXPECT_FALSE(file->isCrumbVerified(2));
    // Garbage beside it does not wait, and counts against the garbage alone.
    writeBlockOnly(*file, bytes, 3 * CRUMB_SIZE, 3 * CRUMB_SIZE + 100, &honest);
    writeBlockOnly(*file, noise, 3 * CRUMB_SIZE + 100, 4 * CRUMB_SIZE, &garbage);
    EXPECT_EQ(file->sourceFailures(&garbage), 2);
    EXPECT_EQ(file->sourceFailures(&honest), 0);
    EXPECT_TRUE(file->isCrumbVerified(2)) << "it went with the garbage crumb's check";
    EXPECT_EQ(file->missingIn(3 * CRUMB_SIZE, 4 * CRUMB_SIZE), uint64_t(CRUMB_SIZE));
}
