// A download's source context in the running program: the slot-request
// memory is the program's one list (a user asked by one download is found by
// every other), and the messages about the file carry the download's hash.
#include <gtest/gtest.h>

#include "common/records/UserMeta.h"
#include "download/sources/CoreSourceContext.h"
#include "download/Download.h"
#include "download/peer/PeerOpcode.h"
#include "download/sources/SourceList.h"
#include "tests/download/peer_capture.h"

namespace {

// The program's memory, emptied around each case.
struct CleanMemory {
    CleanMemory() { g_sourceList.clear(); }
    ~CleanMemory() { g_sourceList.clear(); }
};

TEST(CoreSourceContext, SlotMemoryIsSharedByEveryDownload) {
    CleanMemory clean;
    Download first, second;
    CoreSourceContext a(&first, nullptr), b(&second, nullptr);
    CapturePeer peer;
    peer.getUser()->userHash.data[0] = 3;

    a.askForSlot(&peer);
    b.askForSlot(&peer);  // the same user for another download: not asked again
    EXPECT_EQ(peer.sent().size(), 1u);
    EXPECT_EQ(peer.sent()[0][5], ICLT_SLOT_REQUEST);
    g_sourceList.setRank(peer.getUser(), 12);

    UserMeta record;
    int rank = 0;
    ASSERT_TRUE(b.findRecent(peer.getUser(), record, rank));
    EXPECT_EQ(rank, 12);
    EXPECT_TRUE(record.isSameUser(peer.getUser()));

    b.removeConnection(&peer);
    EXPECT_FALSE(a.findRecent(peer.getUser(), record, rank));
    peer.clearSent();
}

TEST(CoreSourceContext, MessagesNameTheDownloadsFile) {
    CleanMemory clean;
    Download download;
    CoreSourceContext context(&download, nullptr);
    CapturePeer peer;
    context.sendRequestFileName(&peer);
    context.sendAskPartner(&peer);
    context.sendHashSetRequest(&peer);
    // No partial file yet: no map can be asked for.
    EXPECT_FALSE(context.sendSetRequestedFile(&peer));
    std::vector<Bytes> sent = peer.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][5], ICLT_REQUEST_FILE_NAME);
    EXPECT_EQ(sent[1][5], ICLT_ASK_PARTNER);
    EXPECT_EQ(sent[2][5], ICLT_HASHSET_REQUEST);
    for (const Bytes& packet : sent) EXPECT_EQ(get32(packet, 1), 17u);
    peer.clearSent();
}

TEST(CoreSourceContext, WithoutADownloadNothingAboutTheFileHappens) {
    CleanMemory clean;
    CoreSourceContext context;
    CapturePeer peer;
    context.askForSlot(&peer);
    context.sendRequestFileName(&peer);
    context.sendHashSetRequest(&peer);
    EXPECT_FALSE(context.sendSetRequestedFile(&peer));
    EXPECT_TRUE(peer.sent().empty());
    EXPECT_EQ(g_sourceList.count(), 0);
    EXPECT_EQ(context.crumbCount(), 0u);
    EXPECT_FALSE(context.isWanted(nullptr));
    EXPECT_FALSE(context.gapOverlaps(0, 10));
    EXPECT_TRUE(context.sources().empty());
}

}  // namespace
