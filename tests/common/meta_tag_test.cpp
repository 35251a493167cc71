// Tags: the eight kinds, their byte forms, names and special ids, and readers
// that meet damaged bytes.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include "common/bits/BoolArray.h"
#include "common/meta/MetaTag.h"
#include "common/meta/MetaTagKinds.h"
#include "common/meta/OneByteTags.h"
#include "tests/common/record_test_support.h"

namespace {

// Checks single MetaTag objects: how each kind is made, written, read back, cloned and shown as
// text. The usual path is makeTag() or makeSpecialTag(), then diskBytes() or wireBytes() against
// bytes spelled out by hand, then readBack() to turn them into a tag again. Hand-written streams
// cover what the writer would not produce, such as overlong names and lengths that reach past the
// end. The special tag table is global and shared by the tests, so a test that changes its labels
// has to restore them.
SpecialTagSetup g_setup;

// Reads one tag from the start of the bytes and gives the caller ownership; the result is null
// when the read fails. The position is stored in either case, so a caller can check that the
// reader stopped right after the tag.
std::unique_ptr<MetaTag> readBack(const Bytes& bytes, int64_t* consumed = nullptr) {
    ByteReader in(bytes);
    std::unique_ptr<MetaTag> tag(MetaTag::readTag(in.get()));
    if (consumed) *consumed = in.position();
    return tag;
}

std::string textOf(MetaTag& tag) {
    char buf[255];
    // The buffer holds no zero byte beforehand, so a kind that wrote nothing could not pass for
    // one with an empty text.
    memset(buf, 'X', sizeof buf);
    tag.toText(buf, sizeof buf);
    return buf;
}

unsigned char k_hash[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Four different bytes show the byte order: the value is written as 04 03 02 01.
uint32_t k_int = 0x01020304;
// It is above 2147483647, the largest signed 32-bit number, so signed printing would show a
// negative size.
uint32_t k_bigInt = 3000000000u;    // a size of 3 GB shows as the unsigned number it is
float k_float = 1.5f;
unsigned char k_true = 1;
uint64_t k_64 = 0x0102030405060708ull;
unsigned char k_blobBytes[3] = {9, 8, 7};
// Holds only the length and a pointer to the array above, so that array has to outlive each use of
// the blob.
MetaBlob k_blob = {3, k_blobBytes};

// One row of the table below: the value handed to makeTag(), the bytes expected after the type and
// name, and the expected display text.
struct KindCase {
    int type;
    const void* value;
    Bytes valueBytes;
    const char* text;
};

// One tag of each kind named "ab": written, the exact bytes; read, the same tag.
TEST(MetaTagTest, EveryKindHasItsExactBytesAndRoundTrips) {
    BoolArray bits(10);
    bits.set(0, true);
    // Bits 0 and 9 show the packing. The count 10 is written as 0A 00; bit 0 gives 0x01 in the
    // first byte, and bit 9 is the second lowest bit of the next, 0x02.
    bits.set(9, true);
    const KindCase cases[] = {
        {MetaTag::TYPE_128, k_hash, Bytes(k_hash, k_hash + 16), "00112233445566778899aabbccddeeff"},
        {MetaTag::TYPE_STRING, "hi", {0x02, 0x00, 'h', 'i'}, "hi"},
        {MetaTag::TYPE_INT, &k_int, {0x04, 0x03, 0x02, 0x01}, "16909060"},
        {MetaTag::TYPE_INT, &k_bigInt, {0x00, 0x5E, 0xD0, 0xB2}, "3000000000"},
        {MetaTag::TYPE_FLOAT, &k_float, {0x00, 0x00, 0xC0, 0x3F}, "1.500000"},
        {MetaTag::TYPE_BOOL, &k_true, {0x01}, "true"},
        {MetaTag::TYPE_BOOL_ARRAY, &bits, {0x0A, 0x00, 0x01, 0x02}, "[10 bits]"},
        {MetaTag::TYPE_BLOB, &k_blob, {0x03, 0x00, 0x00, 0x00, 9, 8, 7}, "[3 bytes]"},
        {MetaTag::TYPE_64, &k_64, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, "72623859790382856"},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<MetaTag> tag(MetaTag::makeTag(c.type, "ab", c.value));
        ASSERT_TRUE(tag);
        // The header is the same for each kind: the type byte, the name length in two bytes with
        // the low one first, and the name.
        Bytes expected = concat({{static_cast<unsigned char>(c.type), 0x02, 0x00, 'a', 'b'}, c.valueBytes});
        EXPECT_EQ(diskBytes(*tag), expected);
        EXPECT_EQ(wireBytes(*tag), expected);
        EXPECT_EQ(tag->size(), static_cast<int>(expected.size()));
        EXPECT_EQ(textOf(*tag), c.text);

        int64_t consumed = 0;
        std::unique_ptr<MetaTag> back = readBack(expected, &consumed);
        ASSERT_TRUE(back);
        // The reader must stop exactly at the end of the tag, because in a record the next tag
        // starts there.
        EXPECT_EQ(consumed, static_cast<int64_t>(expected.size()));
        EXPECT_EQ(back->getType(), c.type);
        EXPECT_STREQ(back->getName(), "ab");
        EXPECT_EQ(diskBytes(*back), expected);

        // The clone is taken from the tag that was read, so it also shows that reading filled in
        // everything a later write needs.
        std::unique_ptr<MetaTag> copy(back->clone());
        EXPECT_EQ(wireBytes(*copy), expected);
    }
}

TEST(MetaTagTest, KindsMadeWithoutValueHoldTheirEmptyValue) {
    const struct {
        int type;
        Bytes valueBytes;
    } cases[] = {
        {MetaTag::TYPE_128, Bytes(16, 0)},
        {MetaTag::TYPE_STRING, {0, 0}},
        {MetaTag::TYPE_INT, {0, 0, 0, 0}},
        {MetaTag::TYPE_FLOAT, {0, 0, 0, 0}},
        {MetaTag::TYPE_BOOL, {0}},
        {MetaTag::TYPE_BOOL_ARRAY, {0, 0}},
        {MetaTag::TYPE_BLOB, {0, 0, 0, 0}},
        {MetaTag::TYPE_64, Bytes(8, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<MetaTag> tag(MetaTag::makeTag(c.type, "x", nullptr));
        ASSERT_TRUE(tag);
        // A missing value still takes its place in the bytes: zeros for the kinds of fixed size, a
        // zero length for texts, bit arrays and blobs.
        Bytes expected = concat({{static_cast<unsigned char>(c.type), 0x01, 0x00, 'x'}, c.valueBytes});
        EXPECT_EQ(diskBytes(*tag), expected);
        EXPECT_EQ(tag->size(), static_cast<int>(expected.size()));
        // Every kind writes a terminated text, even those that have none of their own.
        std::string text = textOf(*tag);
        EXPECT_LT(text.size(), 255u);
    }
}

TEST(MetaTagTest, UnknownTypeIsRefused) {
    CaptureUI ui;
    // 9 and 0 lie just outside the valid types, which run from 1 to 8.
    EXPECT_EQ(MetaTag::makeTag(9, "x", nullptr), nullptr);
    EXPECT_EQ(MetaTag::makeTag(0, "x", nullptr), nullptr);
    EXPECT_EQ(ui.printed, "ERROR: unknown type MetaTag::makeTag() 9\nERROR: unknown type MetaTag::makeTag() 0\n");

    ui.clear();
    EXPECT_FALSE(readBack({0x09, 0x01, 0x00, 'x', 0, 0, 0, 0}));
    // Reading goes through makeTag() too, so its line comes first and the reader adds its own.
    EXPECT_EQ(ui.printed, "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\n");
}

TEST(MetaTagTest, TagWithoutNameIsWrittenAsN) {
    std::unique_ptr<MetaTag> tag(MetaTag::makeTag(MetaTag::TYPE_INT, nullptr, &k_int));
    Bytes bytes = diskBytes(*tag);
    EXPECT_EQ(prefix(bytes, 4), (Bytes{0x03, 0x01, 0x00, 'n'}));
    EXPECT_EQ(tag->size(), 8);
    std::unique_ptr<MetaTag> back = readBack(bytes);
    ASSERT_TRUE(back);
    // A one-byte name "n" is read as no name at all. A tag really called "n" has the same bytes
    // and would therefore lose its name on the way.
    EXPECT_EQ(back->getName(), nullptr);
    EXPECT_EQ(back->getSpecialId(), 0);
    EXPECT_FALSE(back->hasName("n"));
    EXPECT_STREQ(back->label(), "");
}

// A record carries the same few names by the ten thousand: special names and
// the program's own are one fixed text; any other is the tag's own copy, which
// a clone copies again. Names read from bytes follow the same rule.
TEST(MetaTagTest, CommonNamesAreOneFixedTextOthersACopy) {
    char ordinary[] = "Genre2";
    std::unique_ptr<MetaTag> own(MetaTag::makeTag(MetaTag::TYPE_INT, ordinary, &k_int));
    // Changing the caller's array after the call shows whether the tag kept a copy or just the
    // pointer.
    ordinary[0] = 'X';
    EXPECT_STREQ(own->getName(), "Genre2");
    std::unique_ptr<MetaTag> ownClone(own->clone());
    EXPECT_STREQ(ownClone->getName(), "Genre2");
    // These checks compare addresses, not letters: the clone needs a name of its own, because the
    // original is destroyed next.
    EXPECT_NE(ownClone->getName(), own->getName());
    own.reset();
    EXPECT_STREQ(ownClone->getName(), "Genre2");

    // The name is passed from a std::string, whose storage differs from any fixed text. Equal
    // addresses for both tags then mean that the name was looked up and not just kept.
    std::string sent = "# Sent";
    std::unique_ptr<MetaTag> a(MetaTag::makeTag(MetaTag::TYPE_FLOAT, sent.c_str(), &k_float));
    std::unique_ptr<MetaTag> b(MetaTag::makeTag(MetaTag::TYPE_FLOAT, "# Sent", &k_float));
    EXPECT_EQ(a->getName(), b->getName());
    EXPECT_NE(a->getName(), sent.c_str());
    std::unique_ptr<MetaTag> special(MetaTag::makeSpecialTag(ST_NAME, "x"));
    std::unique_ptr<MetaTag> read = readBack(diskBytes(*special));
    ASSERT_TRUE(read);
    // The name came from bytes, so its address can match only if the reader also looks up the
    // fixed text.
    EXPECT_EQ(read->getName(), special->getName());
    EXPECT_EQ(std::unique_ptr<MetaTag>(read->clone())->getName(), special->getName());
    EXPECT_EQ(diskBytes(*read), diskBytes(*special));
    EXPECT_EQ(read->getSpecialId(), ST_NAME);
}

TEST(MetaTagTest, LongTextsAreCutTo128) {
    std::string longText(200, 'q');
    std::unique_ptr<MetaTag> made(MetaTag::makeTag(MetaTag::TYPE_STRING, "t", longText.c_str()));
    EXPECT_EQ(strlen(static_cast<const char*>(made->value())), 128u);
    Bytes bytes = diskBytes(*made);
    // The length written is that of the shortened text, 128 and not 200, low byte first.
    EXPECT_EQ(bytes[4], 128);
    EXPECT_EQ(bytes[5], 0);

    std::unique_ptr<MetaTag> set(MetaTag::makeTag(MetaTag::TYPE_STRING, "t", nullptr));
    set->setValue(longText.c_str());
    // The setter cuts as well: type 1, name length 2, name 1, text length 2 and text 128 make 134
    // bytes.
    EXPECT_EQ(set->size(), 1 + 2 + 1 + 2 + 128);

    // A stream holding 200 characters: the first 128 are kept and the next tag
    // still starts at the right byte.
    Bytes stream = concat({{0x02, 0x01, 0x00, 't', 200, 0}, Bytes(longText.begin(), longText.end()),
                           {0x05, 0x01, 0x00, 'b', 0x01}});
    ByteReader in(stream);
    std::unique_ptr<MetaTag> first(MetaTag::readTag(in.get()));
    // The 72 characters that are not kept still have to be read past. Otherwise this read would
    // take a 'q' for the type of the next tag.
    std::unique_ptr<MetaTag> second(MetaTag::readTag(in.get()));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::string(static_cast<const char*>(first->value())), std::string(128, 'q'));
    EXPECT_EQ(second->getType(), MetaTag::TYPE_BOOL);
    EXPECT_STREQ(second->getName(), "b");
}

// A text whose 128th byte starts a two-byte character keeps 127 bytes, set or
// read: never a lone lead byte. The byte after the cut is read with the text.
TEST(MetaTagTest, TextsAreCutBeforeASplitCharacter) {
    // The two-byte character fills bytes 128 and 129, so a plain cut at 128 would keep its first
    // half. The whole text has 149 bytes, which fits the single length byte cast below.
    std::string text = std::string(127, 'a') + "\xC3\xA9" + std::string(20, 'b');
    std::unique_ptr<MetaTag> made(MetaTag::makeTag(MetaTag::TYPE_STRING, "t", text.c_str()));
    EXPECT_EQ(std::string(static_cast<const char*>(made->value())), std::string(127, 'a'));

    Bytes stream = concat({{0x02, 0x01, 0x00, 't', uint8_t(text.size()), 0}, Bytes(text.begin(), text.end()),
                           {0x05, 0x01, 0x00, 'b', 0x01}});
    ByteReader in(stream);
    std::unique_ptr<MetaTag> first(MetaTag::readTag(in.get()));
    std::unique_ptr<MetaTag> second(MetaTag::readTag(in.get()));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::string(static_cast<const char*>(first->value())), std::string(127, 'a'));
    // The second tag is found only if all 149 bytes were consumed, although 127 were kept.
    EXPECT_STREQ(second->getName(), "b");

    // A character that ends at the limit stays.
    std::string fits = std::string(126, 'a') + "\xC3\xA9" + "zz";
    made->setValue(fits.c_str());
    // Here 126 letters and the two-byte character make exactly 128 bytes, so only "zz" is dropped.
    EXPECT_EQ(std::string(static_cast<const char*>(made->value())), fits.substr(0, 128));
}

TEST(MetaTagTest, LongNamesKeepTheirFirst100Bytes) {
    std::string name(150, 'm');
    Bytes stream = concat({{0x03, 150, 0x00}, Bytes(name.begin(), name.end()), {1, 0, 0, 0}});
    int64_t consumed = 0;
    std::unique_ptr<MetaTag> tag = readBack(stream, &consumed);
    ASSERT_TRUE(tag);
    EXPECT_EQ(std::string(tag->getName()), std::string(100, 'm'));
    EXPECT_EQ(*static_cast<uint32_t*>(tag->value()), 1u);
    // The name is cut to 100 bytes but all 150 are consumed: 1 + 2 + 150 + 4 = 157. Stopping after
    // 100 would read the value from the middle of the name.
    EXPECT_EQ(consumed, static_cast<int64_t>(stream.size()));
}

// Only ids 1 to 24 are special; every other one-byte name is an ordinary name.
TEST(MetaTagTest, OneByteNamesAreSpecialOnlyForTableIds) {
    // The rows include both ends of the table, 0x01 and 0x18, and the first byte past it, 0x19.
    // Bytes from 0x80 up are negative where char is signed, so they would show an index computed
    // without a cast to unsigned.
    const struct {
        unsigned char byte;
        int specialId;
        const char* label;
    } cases[] = {
        {0x01, 1, "Name"},      {0x02, 2, "Size"},  {0x13, 19, "Priority"}, {0x18, 24, "Priority"},
        {0x19, 0, "\x19"},      {0x78, 0, "x"},     {0x7F, 0, "\x7f"},      {0x80, 0, "\x80"},
        {0xFF, 0, "\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        std::unique_ptr<MetaTag> tag = readBack({0x03, 0x01, 0x00, c.byte, 5, 0, 0, 0});
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->getSpecialId(), c.specialId);
        EXPECT_STREQ(tag->label(), c.label);
        // An ordinary name has no table entry, and its flag is then 1.
        EXPECT_EQ(tag->specialFlag1(), c.specialId ? g_specialTags[c.specialId].flag1 : 1);
        // The cast puts the byte into the same signedness as the name's characters; without it,
        // values from 0x80 up would differ where char is signed.
        EXPECT_EQ(tag->getName()[0], static_cast<char>(c.byte));
        EXPECT_EQ(diskBytes(*tag), (Bytes{0x03, 0x01, 0x00, c.byte, 5, 0, 0, 0}));
    }
    // An empty name is an ordinary empty name.
    std::unique_ptr<MetaTag> empty = readBack({0x05, 0x00, 0x00, 0x01});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->getSpecialId(), 0);
    EXPECT_STREQ(empty->getName(), "");
}

TEST(MetaTagTest, SpecialTagCarriesTableKindNameAndId) {
    uint32_t size = 1000;
    std::unique_ptr<MetaTag> tag(MetaTag::makeSpecialTag(ST_SIZE, &size));
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->getSpecialId(), 2);
    // The caller gave neither kind nor name. Both come from the table entry: type 3 for an
    // integer, and the id 2 itself as the one-byte name.
    EXPECT_EQ(diskBytes(*tag), (Bytes{0x03, 0x01, 0x00, 0x02, 0xE8, 0x03, 0x00, 0x00}));
    EXPECT_STREQ(tag->label(), "Size");
    // Ids just below and just above the range 1 to 24, and a negative one, give null instead of
    // reading outside the table.
    EXPECT_EQ(MetaTag::makeSpecialTag(0, nullptr), nullptr);
    EXPECT_EQ(MetaTag::makeSpecialTag(25, nullptr), nullptr);
    EXPECT_EQ(MetaTag::makeSpecialTag(-3, nullptr), nullptr);

    std::unique_ptr<MetaTag> copy(tag->clone());
    EXPECT_EQ(copy->getSpecialId(), 2);
}

TEST(MetaTagTest, RelabellingChangesOnlyTheLanguageLabels) {
    const char* texts[11] = {"Nom", "Taille", "T", "F", "C", "D", "P", "I", "V", "Prio", "A"};
    relabelSpecialTags(texts);
    EXPECT_STREQ(g_specialTags[ST_NAME].label, "Nom");
    EXPECT_STREQ(g_specialTags[ST_PRIORITY].label, "Prio");
    // Both priority entries start out with the label "Priority", but only one of them follows the
    // language; entries without a text in the array keep their labels.
    EXPECT_STREQ(g_specialTags[ST_DOWNLOAD_PRIORITY].label, "Priority");
    EXPECT_STREQ(g_specialTags[ST_PING].label, "ping");
    // The labels are global, and other tests expect the English ones, so they are put back before
    // this test ends.
    initSpecialTags();
    EXPECT_STREQ(g_specialTags[ST_NAME].label, "Name");
}

TEST(MetaTagTest, EmptyBoolArrayHasTwoValueBytes) {
    std::unique_ptr<MetaTag> tag(MetaTag::makeTag(MetaTag::TYPE_BOOL_ARRAY, "m", nullptr));
    EXPECT_EQ(diskBytes(*tag), (Bytes{0x06, 0x01, 0x00, 'm', 0x00, 0x00}));
    // Type 1, name length 2, name 1 and a bit count of 2 make six bytes; no bit bytes follow a
    // count of zero.
    EXPECT_EQ(tag->size(), 6);
    std::unique_ptr<MetaTag> back = readBack(diskBytes(*tag));
    ASSERT_TRUE(back);
    EXPECT_EQ(static_cast<BoolArray*>(back->value())->getCount(), 0u);
}

TEST(MetaTagTest, SettersCopyAndClear) {
    std::unique_ptr<MetaTag> text(MetaTag::makeTag(MetaTag::TYPE_STRING, "t", "abc"));
    text->setValue(nullptr);
    // A cleared text has a null value, so callers of value() must check for it. Showing or writing
    // the tag treats it as an empty text.
    EXPECT_EQ(text->value(), nullptr);
    EXPECT_EQ(textOf(*text), "");
    EXPECT_EQ(diskBytes(*text), (Bytes{0x02, 0x01, 0x00, 't', 0x00, 0x00}));

    std::unique_ptr<MetaTag> blob(MetaTag::makeTag(MetaTag::TYPE_BLOB, "b", &k_blob));
    blob->setValue(nullptr);
    // A cleared blob, unlike a text, still returns its struct, now with length 0.
    EXPECT_EQ(static_cast<MetaBlob*>(blob->value())->length, 0u);

    BoolArray bits(3);
    bits.setAll(true);
    std::unique_ptr<MetaTag> map(MetaTag::makeTag(MetaTag::TYPE_BOOL_ARRAY, "m", &bits));
    map->setValue(nullptr);
    // Clearing a bit array turns its bits off; value() still returns an array.
    EXPECT_TRUE(static_cast<BoolArray*>(map->value())->allEqual(false));

    unsigned char two = 2;
    std::unique_ptr<MetaTag> flag(MetaTag::makeTag(MetaTag::TYPE_BOOL, "f", &two));
    // Any non-zero flag is stored as 1, both when made from 2 and when read from 0x7E, so equal
    // flags have equal bytes.
    EXPECT_EQ(*static_cast<unsigned char*>(flag->value()), 1);
    std::unique_ptr<MetaTag> readFlag = readBack({0x05, 0x01, 0x00, 'f', 0x7E});
    EXPECT_EQ(*static_cast<unsigned char*>(readFlag->value()), 1);
}

TEST(MetaTagTest, ToTextCutsToTheBuffer) {
    std::unique_ptr<MetaTag> tag(MetaTag::makeTag(MetaTag::TYPE_STRING, "t", "abcdef"));
    char buf[4] = {'X', 'X', 'X', 'X'};
    tag->toText(buf, 4);
    // The size given includes the terminator: four bytes hold three letters and the closing zero.
    EXPECT_STREQ(buf, "abc");
    std::unique_ptr<MetaTag> blob(MetaTag::makeTag(MetaTag::TYPE_BLOB, "b", &k_blob));
    char small[3] = {'X', 'X', 'X'};
    blob->toText(small, 3);
    // Texts composed for display, here "[3 bytes]", are cut the same way, with the zero in the
    // last byte.
    EXPECT_EQ(small[2], 0);
}

// Damaged tags: every valid encoding cut short, a 0xFFFF name length, a blob or a
// bit array longer than the bytes left. None crashes, over-reads or reserves room
// for bytes that are not there.
TEST(MetaTagTest, DamagedTagsFailCleanly) {
    BoolArray bits(20);
    std::vector<Bytes> encodings;
    for (int type = 1; type <= 8; type++) {
        // The casts give all branches one common pointer type. The 16 bytes of k_hash serve the
        // remaining kinds, which need at most that many.
        const void* value = type == MetaTag::TYPE_BOOL_ARRAY ? static_cast<const void*>(&bits)
                            : type == MetaTag::TYPE_BLOB     ? static_cast<const void*>(&k_blob)
                            : type == MetaTag::TYPE_STRING   ? static_cast<const void*>("text")
                                                             : static_cast<const void*>(k_hash);
        std::unique_ptr<MetaTag> tag(MetaTag::makeTag(type, "name", value));
        encodings.push_back(diskBytes(*tag));
    }
    CaptureUI ui;
    for (const Bytes& full : encodings) {
        SCOPED_TRACE(static_cast<int>(full[0]));
        for (size_t length = 0; length < full.size(); length++) EXPECT_FALSE(readBack(prefix(full, length)));
        // The control for the loop above: the complete bytes are accepted, so the shorter ones
        // failed because of their length.
        EXPECT_TRUE(readBack(full));
    }

    // The lengths are low byte first, so 00 10 claims a name of 4096 bytes. The bit array claims
    // 65535 bits, which need 8192 bytes, and has one. The last column tells the quiet failures
    // apart: a missing type byte and a number cut short print nothing.
    const struct {
        const char* what;
        Bytes bytes;
        bool printsLine;
    } hostile[] = {
        {"name length 0xFFFF", {0x03, 0xFF, 0xFF, 'a', 0, 0, 0, 0}, true},
        {"name longer than the bytes", {0x03, 0x00, 0x10, 'a'}, true},
        {"text length 0xFFFF", {0x02, 0x01, 0x00, 't', 0xFF, 0xFF, 'a'}, true},
        {"blob of 4 GB", {0x07, 0x01, 0x00, 'b', 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, true},
        {"blob one byte short", {0x07, 0x01, 0x00, 'b', 0x04, 0x00, 0x00, 0x00, 1, 2, 3}, true},
        {"bit array short", {0x06, 0x01, 0x00, 'm', 0xFF, 0xFF, 0x01}, true},
        {"no type byte", {}, false},
        {"int short", {0x03, 0x01, 0x00, 'i', 0x01}, false},
    };
    for (const auto& c : hostile) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so the comparison sees the output of one read only.
        ui.clear();
        EXPECT_FALSE(readBack(c.bytes));
        EXPECT_EQ(ui.printed, c.printsLine ? "error in tag from bytes\n" : "");
    }
}

}  // namespace
