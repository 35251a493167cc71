// Server lists: lookups by address, adding without duplicates, updating from a
// received record, the element kinds and copies.
#include <gtest/gtest.h>
#include <memory>
#include "common/meta/MetaTag.h"
#include "net/IPUtil.h"
#include "server/ExServer.h"
#include "server/ExServerList.h"
#include "server/ServerList.h"
#include "server/ServerMeta.h"
#include "tests/common/record_test_support.h"

namespace {

SpecialTagSetup g_setup;

// The caller owns the result. Server chooses the kind of record, which matters for an
// ExServerList, and a null name leaves the record without a name tag.
template <class Server = ServerMeta>
Server* makeServer(const char* address, uint16_t port, const char* name) {
    Server* server = new Server();
    server->setAddress(address, port);
    if (name) server->setName(name);
    return server;
}

// Deletes the list's entries at the end of a test.
template <class List>
struct OwnedList : List {
    // Runs before the base destructor, while the list still holds its pointers. A test must
    // therefore not also delete a record that the list has taken.
    ~OwnedList() override { this->deleteAll(); }
};

TEST(ServerListTest, FindByAddressNeedsBothParts) {
    OwnedList<ServerList> list;
    ServerMeta* a = makeServer("1.2.3.4", 4661, "a");
    ServerMeta* b = makeServer("1.2.3.4", 4242, "b");
    list.add(a);
    list.add(b);
    // Declared after the list, so the guard is gone before the list's destructor calls
    // deleteAll().
    LLsafe::Guard guard(list.getList());
    EXPECT_EQ(list.findByAddress(parseIP("1.2.3.4"), 4661), a);
    EXPECT_EQ(list.findByAddress(parseIP("1.2.3.4"), 4242), b);
    EXPECT_EQ(list.findByAddress(parseIP("1.2.3.5"), 4661), nullptr);
    EXPECT_EQ(list.findByAddress(parseIP("1.2.3.4"), 4662), nullptr);
}

TEST(ServerListTest, AddUniqueRefusesAListedAddress) {
    OwnedList<ServerList> list;
    EXPECT_FALSE(list.addUnique(makeServer("1.2.3.4", 4661, "first")));
    EXPECT_FALSE(list.addUnique(makeServer("1.2.3.4", 4662, "other port")));
    // A refused record stays with the caller, hence the unique_ptr; the two accepted ones are
    // freed by the list.
    std::unique_ptr<ServerMeta> again(makeServer("1.2.3.4", 4661, "again"));
    Bytes before = diskBytes(list);
    EXPECT_TRUE(list.addUnique(again.get()));
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(diskBytes(list), before);
    EXPECT_TRUE(list.addUnique(nullptr));
    EXPECT_EQ(list.count(), 2);
}

TEST(ServerListTest, AddOrUpdate) {
    OwnedList<ExServerList> list;
    ServerMeta* listed = makeServer<ExServer>("1.2.3.4", 4661, "old name");
    // The update carries no password tag, so this one shows whether the listed tags are replaced
    // as a whole or merged. They are replaced: the tag is gone afterwards.
    listed->setTag("password", "secret", MetaTag::TYPE_STRING);
    list.add(listed);

    // Nothing for a null record or one without an address.
    list.addOrUpdate(nullptr);
    std::unique_ptr<ServerMeta> noAddress(makeServer("0.0.0.0", 4661, "nowhere"));
    list.addOrUpdate(noAddress.get());
    EXPECT_EQ(list.count(), 1);

    // The listed entry takes the record's tags and fields.
    std::unique_ptr<ServerMeta> update(makeServer("1.2.3.4", 4661, "new name"));
    update->setPing(120);
    list.addOrUpdate(update.get());
    ASSERT_EQ(list.count(), 1);
    // The update is made in place, so pointers to the listed entry stay valid and its position
    // does not change.
    EXPECT_EQ(list.getList()->get(0), listed);
    EXPECT_STREQ(listed->getName(), "new name");
    EXPECT_EQ(listed->findTag("password"), nullptr);
    EXPECT_EQ(listed->ping, 120);
    EXPECT_EQ(listed->connectRank, update->connectRank);

    // A new address joins the list as an entry of the list's own kind.
    std::unique_ptr<ServerMeta> fresh(makeServer("5.6.7.8", 4661, "fresh"));
    list.addOrUpdate(fresh.get());
    ASSERT_EQ(list.count(), 2);
    Meta* added = static_cast<Meta*>(list.getList()->get(1));
    // The list makes its own object and copies the record into it. The unique_ptr can therefore
    // free fresh without leaving the list with a dangling pointer.
    EXPECT_NE(added, fresh.get());
    ExServer* entry = dynamic_cast<ExServer*>(added);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->sameAddress(fresh.get()));
    EXPECT_STREQ(entry->getName(), "fresh");
}

TEST(ServerListTest, FactoriesMakeTheListsKind) {
    ServerList plain;
    ExServerList pool;
    std::unique_ptr<Meta> a(plain.newElement());
    std::unique_ptr<Meta> b(pool.newElement());
    EXPECT_NE(dynamic_cast<ServerMeta*>(a.get()), nullptr);
    // A ServerMeta cast alone would not tell the two kinds apart, since an ExServer passes it too.
    EXPECT_EQ(dynamic_cast<ExServer*>(a.get()), nullptr);
    EXPECT_NE(dynamic_cast<ExServer*>(b.get()), nullptr);
}

TEST(ServerListTest, CopiesKeepAddressesAndFields) {
    OwnedList<ExServerList> list;
    ServerMeta* a = makeServer<ExServer>("1.2.3.4", 4661, "a");
    a->setPing(80);
    a->setPref(2);
    a->pingTimer = 99;
    list.add(a);
    list.add(makeServer<ExServer>("9.9.9.9", 4242, nullptr));

    OwnedList<ExServerList> copy;
    copy.copyFrom(&list);
    ASSERT_EQ(copy.count(), 2);
    // The wire bytes hold only addresses and tags. Fields such as pingTimer are not in them and
    // are compared one by one below.
    EXPECT_EQ(wireBytes(copy), wireBytes(list));
    auto* first = dynamic_cast<ExServer*>(static_cast<Meta*>(copy.getList()->get(0)));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, a);
    EXPECT_EQ(first->ip, a->ip);
    EXPECT_EQ(first->ping, 80);
    EXPECT_EQ(first->preference, 2);
    EXPECT_EQ(first->connectRank, a->connectRank);
    EXPECT_EQ(first->pingTimer, 99);
}

// The controller's server list: u32 count, then each record's wire form.
TEST(ServerListTest, WireFormOfTheList) {
    OwnedList<ExServerList> list;
    list.add(makeServer<ExServer>("1.2.3.4", 4661, nullptr));
    // The list takes 30 bytes: 4 for the count, 16 zero bytes of record header, 4 for the address,
    // 2 for the port and 4 for an empty tag list. Port 4661 is 0x1235, so it is stored as 35 12.
    Bytes expected = concat({{0x01, 0x00, 0x00, 0x00}, Bytes(16, 0), {0x01, 0x02, 0x03, 0x04, 0x35, 0x12, 0, 0, 0, 0}});
    EXPECT_EQ(wireBytes(list), expected);
    EXPECT_EQ(list.size(), static_cast<int>(expected.size()));

    OwnedList<ExServerList> back;
    ByteReader in(expected);
    ASSERT_TRUE(back.fromNetwork(in.get()));
    ASSERT_EQ(back.count(), 1);
    auto* entry = dynamic_cast<ExServer*>(static_cast<Meta*>(back.getList()->get(0)));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->port, 4661u);
}

}  // namespace
