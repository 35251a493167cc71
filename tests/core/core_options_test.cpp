/*
 * Checks the program's settings: the limits and their ratio rule, the own identity, the proxy, and
 * the file "pref.met" that stores them. That file holds two records in a row, the own user record
 * and then the options, and load() reads both, applies the known keys and stamps the values that
 * are not taken from the file. Input bytes are built by hand and output is read back record by
 * record, so reader and writer are checked apart. The fixture runs a test in an empty directory
 * and captures what is printed, because the paths follow the working directory and errors go
 * through a global gateway.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "core/CoreOptions.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "tests/core/capture_ui.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/proxy/zq_proxy_settings.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the bytes of records by hand, so the tests do not lean on the writers.
struct ByteBuilder {
    Bytes bytes;
    ByteBuilder& u8(unsigned v) {
        bytes.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // Low byte first: 4662 is 0x1236 and becomes 36 12. u32 builds on this with the low half
    // first.
    ByteBuilder& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    ByteBuilder& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    ByteBuilder& raw(const void* p, size_t n) {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), c, c + n);
        return *this;
    }
    // A 16-bit length, then the characters without a terminator. stringTag uses the same form for
    // its value.
    ByteBuilder& name(const std::string& n) { return u16(static_cast<unsigned>(n.size())).raw(n.data(), n.size()); }
    // A tag is a type byte, the name and the value; here the types are 2 for text, 3 for integer
    // and 4 for float.
    ByteBuilder& intTag(const std::string& n, uint32_t v) { return u8(3).name(n).u32(v); }
    ByteBuilder& floatTag(const std::string& n, float v) {
        uint32_t bits;
        // Takes the float's bit pattern as it is; a cast to uint32_t would convert the number
        // instead.
        memcpy(&bits, &v, 4);
        return u8(4).name(n).u32(bits);
    }
    ByteBuilder& stringTag(const std::string& n, const std::string& v) { return u8(2).name(n).name(v); }
    // A special tag has a name of one byte, the ID itself, where other tags spell the name out.
    ByteBuilder& specialInt(int id, uint32_t v) { return intTag(std::string(1, static_cast<char>(id)), v); }
    ByteBuilder& specialString(int id, const std::string& v) {
        return stringTag(std::string(1, static_cast<char>(id)), v);
    }
};

// Must not be all zero, because a record with a zero hash is refused.
const unsigned char kHash[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// A complete "pref.met": a high-ID own record with a Port tag, then options.
Bytes samplePrefs() {
    ByteBuilder b;
    // On disk the ID and port come before the hash; in the network form the hash comes first.
    b.u32(0x0100007F).u16(4662).raw(kHash, 16);
    b.u32(3).specialString(ST_NAME, "bob").specialInt(ST_PORT, 4662).specialInt(ST_VERSION, 60);
    // Has to match the tags that follow, or the sample itself is damaged.
    b.u32(14);
    // The zeros are deliberate: they show which keys treat 0 as "use the default" and which keep
    // it. "custom" is a key without a setting of its own and stands last, so that a file cut short
    // loses it first.
    b.floatTag("userMaxUpF", 2.0f).floatTag("userMaxDownF", 0.0f).floatTag("lineDown", 100.0f);
    b.floatTag("maxUpSpeed", 0.0f).floatTag("maxDownSpeed", 7.5f);
    b.intTag("maxCon", 0).intTag("screenLines", 0).intTag("partstyle", 1);
    b.intTag("pType", 2).stringTag("pSName", "proxy.example").intTag("pPort", 1080);
    b.stringTag("pUName", "user").stringTag("pUPass", "secret").intTag("custom", 9);
    return b.bytes;
}

// Reads bytes through the options' reader from a memory file.
bool readFrom(CoreOptions& options, Bytes bytes) {
    // The file works on the memory of bytes, which is a copy of the caller's and lives until the
    // read is over.
    zq_ram_file_class file(bytes.data(), static_cast<int>(bytes.size()), 0);
    return options.readPrefsFrom(&file);
}

std::vector<std::string> tagNames(Meta* record) {
    std::vector<std::string> names;
    // n is the cursor: it starts as null, nextElement moves it on, and a null element ends the
    // loop. The names come in list order, which the tests on key order rely on.
    for (LLNode* n = nullptr; void* e = LL::nextElement(record->getTagList(), n);)
        names.emplace_back(static_cast<MetaTag*>(e)->getName());
    return names;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs each test in a private, empty working directory.
struct CoreOptionsTest : ::testing::Test {
    // Installs itself as the global gateway when the fixture is built, so it is in place before a
    // test creates its options.
    CaptureUI ui;
    std::filesystem::path savedDir;
    std::filesystem::path dir;

    void SetUp() override {
        savedDir = std::filesystem::current_path();
        // mkdtemp replaces the X's in place, so the pattern must be writable.
        char pattern[] = "/tmp/core-options-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The working directory belongs to the whole process; load() derives its paths from it, so
        // it must be changed before a test loads anything.
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        // Leaves the directory before it is removed, so that later tests do not start in one that
        // is gone.
        std::filesystem::current_path(savedDir);
        std::filesystem::remove_all(dir);
    }
    std::string prefsPath() { return (dir / "pref.met").string(); }
};

void expectFreshName(CoreOptions& options) {
    std::string name = options.getUserName();
    // A failed ASSERT leaves only this helper and the calling test goes on. The same holds in
    // expectDefaults, where it protects the proxy pointer.
    ASSERT_EQ(name.size(), 5u) << name;
    for (char c : name) {
        EXPECT_GE(c, 'a') << name;
        EXPECT_LE(c, 'y') << name;
    }
}

void expectDefaults(CoreOptions& options) {
    EXPECT_EQ(options.getUploadLimit(), 0);
    EXPECT_EQ(options.getDownloadLimit(), 0);
    EXPECT_EQ(options.lineSpeed, 0);
    EXPECT_EQ(options.averageUpRate, 5.0);
    EXPECT_EQ(options.averageDownRate, 5.0);
    EXPECT_EQ(options.getMaxConnections(), 45);
    EXPECT_FALSE(options.getPartStyle());
    ASSERT_NE(options.getProxy(), nullptr);
    // Without a stored proxy, load() leaves a settings object of type none, not a null pointer.
    EXPECT_EQ(options.getProxy()->type, ZQ_PROXY_NONE);
}

}  // namespace

// ---- the ratio rule between the limits -------------------------------------

TEST(CoreOptionsLimits, AnUploadLimitBelowTenCapsTheDownloadLimit) {
    struct Case {
        double download;   // set first, while the upload limit is 0
        double upload;
        double wantDownload;
        double wantUpload;
    };
    // Below 5 the download cap is 3 times the upload limit, from 5 to below 10 it is 4 times, and
    // from 10 on there is none: 4.5 gives 13.5, 5 gives 20, 9.5 gives 38. A download limit already
    // under the cap stays, as 5 does with upload 2. 0 means unlimited and so is cut to the cap
    // too. An upload of 1000000 or more becomes 0.
    const Case cases[] = {
        {0, 2, 6, 2},   {7, 2, 6, 2},     {5, 2, 5, 2},      {6, 2, 6, 2},
        {0, 7, 28, 7},  {30, 7, 28, 7},   {20, 7, 20, 7},    {0, 5, 20, 5},
        {0, 4.5, 13.5, 4.5},              {0, 9.5, 38, 9.5},
        {50, 10, 50, 10}, {0, 10, 0, 10}, {50, 0, 50, 0},    {0, 0, 0, 0},
        {33, 1000000, 33, 0},             {33, 999999, 33, 999999},
        // Values no limit can have count as unlimited.
        {0, -1, 0, 0},  {12, NAN, 12, 0}, {0, INFINITY, 0, 0},
    };
    for (const Case& c : cases) {
        CoreOptions options;
        // The order is part of the case: with upload still at 0 no cap applies, so the value goes
        // in unchanged and the next call has to lower it.
        options.setDownloadLimit(c.download);
        options.setUploadLimit(c.upload);
        EXPECT_DOUBLE_EQ(options.getDownloadLimit(), c.wantDownload) << c.download << " / " << c.upload;
        EXPECT_DOUBLE_EQ(options.getUploadLimit(), c.wantUpload) << c.download << " / " << c.upload;
    }
}

TEST(CoreOptionsLimits, ADownloadLimitIsCappedByTheCurrentUploadLimit) {
    struct Case {
        double upload;
        double download;
        double want;
    };
    // The same factors seen from the other side: upload 3 caps at 9 and upload 7 at 28. -4 first
    // counts as unlimited and then takes the cap, hence 9; with upload 0 there is no cap, so NAN
    // ends as 0.
    const Case cases[] = {
        {3, 20, 9}, {3, 0, 9},  {3, 5, 5},      {7, 0, 28},  {7, 100, 28},  {7, 28, 28},
        {10, 100, 100}, {0, 100, 100}, {0, 0, 0}, {3, -4, 9}, {0, NAN, 0},
    };
    for (const Case& c : cases) {
        CoreOptions options;
        options.setUploadLimit(c.upload);
        // Only the download limit gives way; setting it never changes the upload limit.
        options.setDownloadLimit(c.download);
        EXPECT_DOUBLE_EQ(options.getDownloadLimit(), c.want) << c.upload << " / " << c.download;
        EXPECT_DOUBLE_EQ(options.getUploadLimit(), c.upload);
    }
}

// ---- pref.met ---------------------------------------------------------------

TEST_F(CoreOptionsTest, AFirstStartMakesAnIdentityAndTheNextStartKeepsIt) {
    CoreOptions first;
    first.load();
    EXPECT_EQ(std::string(first.getBaseDir()), std::filesystem::current_path().string());
    EXPECT_EQ(std::string(first.getPrefsPath()), prefsPath());
    EXPECT_EQ(std::string(first.getFiltersPath()), (dir / "filters.txt").string());
    UserMeta* own = first.getOwnUser();
    EXPECT_FALSE(own->userHash.isZero());
    expectFreshName(first);
    EXPECT_EQ(own->getSpecialInt(ST_VERSION), 10501u);
    EXPECT_EQ(own->getInt("pr"), 1u);
    expectDefaults(first);
    EXPECT_EQ(ui.shown(), "");   // a missing file is no error

    // Stores the identity made by load(). Without a save the second start would find no file and
    // make another one.
    first.saveNow();
    EXPECT_TRUE(std::filesystem::exists(prefsPath()));
    EXPECT_FALSE(std::filesystem::exists(prefsPath() + ".bak"));
    EXPECT_EQ(own->getInt("pr"), 1u);   // kept in memory, never written

    CoreOptions second;
    second.load();
    // A fresh identity would hardly repeat the hash, so equality shows that it came from the file.
    EXPECT_EQ(second.getOwnUser()->userHash, own->userHash);
    EXPECT_STREQ(second.getUserName(), first.getUserName());
    EXPECT_EQ(second.getOwnUser()->getInt("pr"), 1u);
    expectDefaults(second);
    int lines = 0;
    // Nothing set this key: the first save wrote the default in use.
    EXPECT_TRUE(second.getIntOption("screenLines", lines));
    EXPECT_EQ(lines, 24);
    EXPECT_EQ(ui.shown(), "");
}

TEST_F(CoreOptionsTest, TheFileHoldsTheOwnRecordWithoutPrThenTheOptions) {
    CoreOptions options;
    options.load();
    // Set before the save, so it is already in the record and stands first below; the keys that
    // saving adds come after it.
    options.setIntOption("doorPort", 4662);
    options.saveNow();
    Bytes bytes = readFile(prefsPath());
    zq_ram_file_class file(bytes.data(), static_cast<int>(bytes.size()), 0);
    UserMeta own;
    // The two records have no marker between them, so the own record must be read first to reach
    // the options.
    ASSERT_TRUE(own.fromDisk(&file));
    EXPECT_EQ(own.userHash, options.getOwnUser()->userHash);
    EXPECT_EQ(own.findTag("pr"), nullptr);
    EXPECT_EQ(own.getSpecialInt(ST_VERSION), 10501u);
    Meta record;
    ASSERT_TRUE(record.fromDisk(&file));
    // Nothing may follow the second record.
    EXPECT_EQ(file.tell(), file.size());
    const std::vector<std::string> want = {"doorPort",   "pType",  "userMaxUpF",  "userMaxDownF",
                                           "lineDown",   "maxUpSpeed", "maxDownSpeed", "maxCon",
                                           "screenLines", "partstyle"};
    EXPECT_EQ(tagNames(&record), want);
    // The names are close but the values differ: maxUpSpeed and maxDownSpeed store the average
    // rates, while the limits are under userMaxUpF and userMaxDownF.
    EXPECT_FLOAT_EQ(record.getFloat("maxUpSpeed"), 5.0f);
    EXPECT_EQ(record.getInt("maxCon"), 45u);
}

TEST_F(CoreOptionsTest, TheKeysReadAreAppliedWithTheirDefaultsAndTheRatioRule) {
    // The screen lines go to the console's pager.
    struct InstalledServant {
        Servant servant;
        // Members are initialised before the constructor body runs, so this holds the old pointer.
        // The destructor puts it back even when an ASSERT leaves the test early.
        Servant* saved = g_servant;
        InstalledServant() { g_servant = &servant; }
        ~InstalledServant() { g_servant = saved; }
    } console;
    writeFile(prefsPath(), samplePrefs());
    CoreOptions options;
    // The servant has to be installed by now, because loading passes the screen lines on to its
    // pager.
    options.load();
    EXPECT_EQ(ui.shown(), "");
    UserMeta* own = options.getOwnUser();
    EXPECT_EQ(0, memcmp(own->userHash.bytes(), kHash, 16));
    EXPECT_EQ(own->clientId, 0x0100007Fu);
    EXPECT_EQ(own->port, 4662);
    EXPECT_STREQ(options.getUserName(), "bob");
    EXPECT_EQ(own->findTag(g_specialTags[ST_PORT].name), nullptr);   // the Port tag is dropped
    // The file says 60; reading replaces it with the program's own number.
    EXPECT_EQ(own->getSpecialInt(ST_VERSION), 10501u);
    EXPECT_EQ(own->getInt("pr"), 1u);

    EXPECT_DOUBLE_EQ(options.getUploadLimit(), 2);
    EXPECT_DOUBLE_EQ(options.getDownloadLimit(), 6);   // 0 read, capped at 3 x 2
    // A line speed is taken as it stands; no ratio rule touches it.
    EXPECT_DOUBLE_EQ(options.lineSpeed, 100);
    EXPECT_DOUBLE_EQ(options.averageUpRate, 5.0);      // 0 read
    EXPECT_DOUBLE_EQ(options.averageDownRate, 7.5);
    EXPECT_EQ(options.getMaxConnections(), 45);        // 0 read
    EXPECT_EQ(g_servant->getPager().getLinesPerPage(), 24);   // 0 read
    EXPECT_TRUE(options.getPartStyle());
    zq_proxy_settings* proxy = options.getProxy();
    ASSERT_NE(proxy, nullptr);
    // Follows from pType 2 in the file.
    EXPECT_EQ(proxy->type, ZQ_PROXY_SOCKS5);
    EXPECT_STREQ(proxy->host, "proxy.example");
    EXPECT_EQ(proxy->port, 1080);
    EXPECT_STREQ(proxy->user, "user");
    EXPECT_STREQ(proxy->password, "secret");
    // A key that no setting uses stays in the record, can be read and is written back.
    int custom = 0;
    EXPECT_TRUE(options.getIntOption("custom", custom));
    EXPECT_EQ(custom, 9);

    // Written back, the keys keep the order of the file and take the values in use.
    options.saveNow();
    Bytes bytes = readFile(prefsPath());
    zq_ram_file_class file(bytes.data(), static_cast<int>(bytes.size()), 0);
    UserMeta stored;
    ASSERT_TRUE(stored.fromDisk(&file));
    EXPECT_EQ(stored.clientId, 0x0100007Fu);   // a high ID is kept
    EXPECT_EQ(stored.port, 4662);
    Meta record;
    ASSERT_TRUE(record.fromDisk(&file));
    const std::vector<std::string> want = {"userMaxUpF", "userMaxDownF", "lineDown", "maxUpSpeed", "maxDownSpeed",
                                           "maxCon",     "screenLines",  "partstyle", "pType",     "pSName",
                                           "pPort",      "pUName",       "pUPass",    "custom"};
    EXPECT_EQ(tagNames(&record), want);
    // The file had 0 here. What is saved is the limit after the cap, not the value once read; in
    // the same way maxCon becomes 45 and screenLines 24.
    EXPECT_FLOAT_EQ(record.getFloat("userMaxDownF"), 6.0f);
    EXPECT_EQ(record.getInt("maxCon"), 45u);
    EXPECT_EQ(record.getInt("screenLines"), 24u);
}

TEST_F(CoreOptionsTest, ARecordWithoutNameGetsQuestionMarks) {
    ByteBuilder b;
    // The smallest record that reads: ID 0, port 0, a hash and no tags, then an options record
    // with no tags. Neither a missing name nor missing options count as damage.
    b.u32(0).u16(0).raw(kHash, 16).u32(0).u32(0);
    CoreOptions options;
    ASSERT_TRUE(readFrom(options, b.bytes));
    EXPECT_STREQ(options.getUserName(), "????");
    EXPECT_EQ(options.getOwnUser()->getSpecialInt(ST_VERSION), 10501u);
}

// Every way a file can be damaged leaves both records empty (apart from the
// stamped Version and "pr"), never a part of what was read.
TEST_F(CoreOptionsTest, AFailedReadLeavesNothingHalfRead) {
    const Bytes good = samplePrefs();
    struct Case {
        std::string what;
        Bytes bytes;
        // False only means that the message is not checked, not that the read must be silent.
        bool errorLine;   // a tag could not be read
    };
    std::vector<Case> cases;
    // One case for each length from 0 to one byte short of the whole, so the cut falls inside
    // every field once.
    for (size_t n = 0; n < good.size(); n++)
        cases.push_back({"truncated to " + std::to_string(n), Bytes(good.begin(), good.begin() + n), false});
    // Zeros would read as an empty record, but the hash is zero as well and the read is refused.
    cases.push_back({"zeroed", Bytes(good.size(), 0), false});
    {
        // The options' fourth tag has a type code that no tag has.
        ByteBuilder b;
        b.u32(0x0100007F).u16(4662).raw(kHash, 16).u32(1).specialString(ST_NAME, "bob");
        // Three readable tags come before the bad one and one after it. The first three must not
        // survive either.
        b.u32(5).intTag("a", 1).intTag("b", 2).intTag("c", 3).u8(0x63).name("d").u32(4).intTag("e", 5);
        cases.push_back({"bad tag type", b.bytes, true});
    }
    {
        ByteBuilder b;
        b.u32(0).u16(0).raw(kHash, 16).u32(1).specialString(ST_NAME, "bob");
        // The name claims 65535 bytes, and the file ends right after the length.
        b.u32(2).intTag("a", 1).u8(3).u16(0xFFFF);
        cases.push_back({"name length 0xFFFF", b.bytes, true});
    }
    {
        ByteBuilder b;
        // The count claims over four billion tags and one is there. The reader has to stop at the
        // first tag it cannot read and not trust the count.
        b.u32(0).u16(0).raw(kHash, 16).u32(0xFFFFFFFF).specialString(ST_NAME, "bob");
        cases.push_back({"huge tag count", b.bytes, true});
    }
    {
        ByteBuilder b;
        b.u32(0).u16(0).raw(kHash, 16).u32(1).specialString(ST_NAME, "bob").u32(1);
        // The blob claims 2147483647 bytes while four follow, so the length has to be held against
        // what is left in the file.
        b.u8(7).name("blob").u32(0x7FFFFFFF).u32(1);
        cases.push_back({"blob longer than the file", b.bytes, true});
    }
    {
        ByteBuilder b;
        // Every byte of this one can be read; the zero hash alone refuses the file, options
        // included.
        b.u32(0).u16(0).raw(Bytes(16, 0).data(), 16).u32(1).specialString(ST_NAME, "bob");
        b.u32(1).intTag("maxCon", 7);
        cases.push_back({"all-zero user hash", b.bytes, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the messages of the case before, so that an error line found below belongs to this
        // one.
        ui.clear();
        CoreOptions options;
        EXPECT_FALSE(readFrom(options, c.bytes));
        EXPECT_EQ(options.getOptions()->tagCount(), 0);
        UserMeta* own = options.getOwnUser();
        EXPECT_TRUE(own->userHash.isZero());
        EXPECT_EQ(own->clientId, 0u);
        EXPECT_EQ(own->port, 0);
        // The two stamped tags are there even after a failure, so the own record is never without
        // tags. The set leaves their order open.
        std::set<std::string> names;
        for (const std::string& name : tagNames(own)) names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{std::string(1, ST_VERSION), "pr"}));
        if (c.errorLine) {
            EXPECT_NE(ui.shown().find("ERROR: Meta::fromDisk()"), std::string::npos) << ui.shown();
        }
    }
}

TEST_F(CoreOptionsTest, ADamagedFileIsKeptAsideAndWhatReadsWholeIsUsed) {
    const Bytes good = samplePrefs();
    // The last tag is "custom" with a value of four bytes. Without three of them only this tag is
    // broken, and the 13 options before it are whole.
    const Bytes damaged(good.begin(), good.end() - 3);
    writeFile(prefsPath(), damaged);
    CoreOptions options;
    // load() is more lenient than readPrefsFrom above: where that one clears both records, this
    // keeps each part that was read whole.
    options.load();
    // One line names the file and the name it is kept aside under.
    EXPECT_EQ(ui.shown(), "ERROR: " + prefsPath() + " can't be read whole; kept aside as " + prefsPath() +
                              ".damaged\n");
    // The own record read whole: the identity stays; so do the options before
    // the damaged last one.
    UserMeta* own = options.getOwnUser();
    EXPECT_EQ(0, memcmp(own->userHash.bytes(), kHash, 16));
    EXPECT_EQ(options.getUserName(), std::string("bob"));
    EXPECT_EQ(options.getUploadLimit(), 2.0);
    int partStyle = 0;
    EXPECT_TRUE(options.getIntOption("partstyle", partStyle));
    int custom = 0;
    EXPECT_FALSE(options.getIntOption("custom", custom));
    // The damaged file is kept aside, never written over by the save at exit.
    EXPECT_FALSE(std::filesystem::exists(prefsPath()));
    EXPECT_EQ(readFile(prefsPath() + ".damaged"), damaged);
    // Writes a new file under the usual name, which is free since the damaged one was moved away.
    EXPECT_TRUE(options.save(prefsPath().c_str()));
    EXPECT_EQ(readFile(prefsPath() + ".damaged"), damaged);

    // A second damaged file never replaces the first one kept aside; without
    // a whole own record it gives a new identity and the defaults.
    writeFile(prefsPath(), Bytes{1, 2, 3});
    ui.clear();
    CoreOptions again;
    again.load();
    EXPECT_EQ(ui.shown(), "ERROR: " + prefsPath() + " can't be read whole; kept aside as " + prefsPath() +
                              ".damaged2\n");
    EXPECT_EQ(readFile(prefsPath() + ".damaged"), damaged);
    EXPECT_EQ(readFile(prefsPath() + ".damaged2"), (Bytes{1, 2, 3}));
    EXPECT_FALSE(again.getOwnUser()->userHash.isZero());
    // A non-zero hash could still be the old one; this shows that the identity is new and not
    // taken from the file set aside.
    EXPECT_NE(0, memcmp(again.getOwnUser()->userHash.bytes(), kHash, 16));
    expectFreshName(again);
    expectDefaults(again);
}

TEST_F(CoreOptionsTest, AFileThatCannotBeWrittenIsReportedInOneLine) {
    CoreOptions options;
    options.load();
    // The parent directory does not exist, so opening fails. Saving reports that with the system's
    // reason and does not create the directory.
    std::string path = (dir / "missing-dir" / "pref.met").string();
    EXPECT_FALSE(options.save(path.c_str()));
    EXPECT_EQ(ui.shown(), "ERROR: couldn't save " + path + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

TEST_F(CoreOptionsTest, FreshNamesUseTheLettersAToY) {
    CoreOptions options;
    std::set<char> seen;
    std::set<std::string> hashes;
    // 2000 names of five letters are 10000 draws from 25 letters, about 400 of each, so a letter
    // that never appears means it cannot be drawn.
    for (int i = 0; i < 2000; i++) {
        options.newIdentity();
        std::string name = options.getUserName();
        ASSERT_EQ(name.size(), 5u);
        for (char c : name) {
            ASSERT_GE(c, 'a');
            ASSERT_LE(c, 'y');
            seen.insert(c);
        }
        ASSERT_FALSE(options.getOwnUser()->userHash.isZero());
        hashes.insert(options.getOwnUser()->userHash.toHex().c_str());
    }
    // a to y are 25 letters; z is not among them.
    EXPECT_EQ(seen.size(), 25u);
    // Leaves room for a few repeated hashes but fails if the source of randomness gets stuck.
    EXPECT_GT(hashes.size(), 1900u);
}

TEST(CoreOptionsRecord, GenericAccessorsSetInPlaceOrAppend) {
    CoreOptions options;
    int value = 77;
    EXPECT_FALSE(options.getIntOption("doorPort", value));
    EXPECT_EQ(value, 77);   // unchanged when missing
    // Null stands both for a missing key and for one that is not a text, as doorPort shows below.
    EXPECT_EQ(options.getStringOption("temp"), nullptr);

    options.setIntOption("doorPort", 4662);
    options.setStringOption("temp", "/tmp/a");
    options.setIntOption("doorPort", 4700);
    options.setStringOption("temp", "/tmp/b");
    // Four sets with two keys make two tags: the second set of a key replaces the value and adds
    // nothing.
    EXPECT_EQ(options.getOptions()->tagCount(), 2);
    EXPECT_TRUE(options.getIntOption("doorPort", value));
    EXPECT_EQ(value, 4700);
    EXPECT_STREQ(options.getStringOption("temp"), "/tmp/b");
    EXPECT_EQ(options.getStringOption("doorPort"), nullptr);   // not a text
    EXPECT_FALSE(options.getIntOption("temp", value));
    options.setStringOption("doorPort", "x");                   // a kind change stays in place
    EXPECT_EQ(tagNames(options.getOptions()), (std::vector<std::string>{"doorPort", "temp"}));
}

TEST(CoreOptionsRecord, AUserNameIsCutToSixtyFourCharacters) {
    CoreOptions options;
    struct Case {
        std::string name;
        std::string want;
    };
    // 64 is the longest name kept whole; 70 characters lose the last six.
    const Case cases[] = {
        {std::string(70, 'n'), std::string(64, 'n')},
        {std::string(64, 'm'), std::string(64, 'm')},
        {"short name", "short name"},
    };
    for (const Case& c : cases) {
        options.setUserName(c.name.c_str());
        EXPECT_EQ(std::string(options.getUserName()), c.want);
    }
}

TEST(CoreOptionsRecord, IdentityAccessorsAndTheNetworkForm) {
    CoreOptions options;
    options.newIdentity();
    options.setOwnId(0x00ABCDEF);
    options.setOwnPort(4662);
    options.setServerIp(0x0A00000A);
    options.setServerPort(4661);
    EXPECT_EQ(options.getOwnId(), 0x00ABCDEFu);
    EXPECT_EQ(options.getOwnPort(), 4662);
    EXPECT_EQ(options.getServerIp(), 0x0A00000Au);
    EXPECT_EQ(options.getServerPort(), 4661);

    Bytes buffer(1024);
    zq_ram_file_class packet(buffer.data(), static_cast<int>(buffer.size()), 0);
    ASSERT_TRUE(options.writeOwnMeta(&packet));
    // getOwnMetaSize() has to agree with the bytes really written, so a change to one needs the
    // same change in the other.
    EXPECT_EQ(packet.tell(), options.getOwnMetaSize());
    // Hash, then the ID and port as they are (the wire form keeps a low ID).
    EXPECT_EQ(0, memcmp(buffer.data(), options.getOwnUser()->userHash.bytes(), 16));
    // Low byte first: the ID 0x00ABCDEF gives EF CD AB 00, and port 4662, which is 0x1236, gives
    // 36 12.
    const unsigned char idAndPort[] = {0xEF, 0xCD, 0xAB, 0x00, 0x36, 0x12};
    EXPECT_EQ(0, memcmp(buffer.data() + 16, idAndPort, 6));
    UserMeta back;
    // Limited to the bytes written, so a reader that needs more fails here and does not run on
    // into the unused zeros.
    zq_ram_file_class in(buffer.data(), static_cast<int>(packet.tell()), 0);
    ASSERT_TRUE(back.fromNetwork(&in));
    EXPECT_EQ(back.getInt("pr"), 1u);   // others learn "pr" from the hello
}

TEST(CoreOptionsProxy, SettingsAreReplacedOnlyWhenTheyDiffer) {
    CoreOptions options;
    // Gives the test a known start with no proxy, so the first two calls below find nothing to
    // change.
    options.emptyProxy();
    zq_proxy_settings none;
    zq_proxy_settings socks;
    socks.set(ZQ_PROXY_SOCKS5, "proxy.example", 1080, "u", "p");
    // Differs from socks in the port alone, which must be enough to count as a change.
    zq_proxy_settings otherPort;
    otherPort.set(ZQ_PROXY_SOCKS5, "proxy.example", 1081, "u", "p");

    EXPECT_FALSE(options.setProxy(&none));      // no proxy equals no proxy
    EXPECT_FALSE(options.setProxy(nullptr));
    // The result says whether anything changed, so a caller can skip its work when the same
    // settings are given again.
    EXPECT_TRUE(options.setProxy(&socks));
    EXPECT_NE(options.getProxy(), &socks);      // a copy is kept
    EXPECT_EQ(options.getProxy()->port, 1080);
    EXPECT_FALSE(options.setProxy(&socks));
    EXPECT_TRUE(options.setProxy(&otherPort));
    EXPECT_EQ(options.getProxy()->port, 1081);

    // Setting a proxy does not touch the options record; this copies it there under the p... keys.
    options.saveProxy();
    int type = 0;
    ASSERT_TRUE(options.getIntOption("pType", type));
    EXPECT_EQ(type, ZQ_PROXY_SOCKS5);
    EXPECT_STREQ(options.getStringOption("pSName"), "proxy.example");

    EXPECT_TRUE(options.setProxy(nullptr));
    // Here null does mean no proxy, unlike after load(), so callers have to handle both forms.
    EXPECT_EQ(options.getProxy(), nullptr);
    EXPECT_FALSE(options.setProxy(nullptr));
    // Without a proxy only the type is stored; the other keys stay as they were.
    options.saveProxy();
    ASSERT_TRUE(options.getIntOption("pType", type));
    EXPECT_EQ(type, ZQ_PROXY_NONE);
    EXPECT_STREQ(options.getStringOption("pSName"), "proxy.example");
}

TEST_F(CoreOptionsTest, ALanguageNameNamesAFileInTheBaseDirectoryOnly) {
    CoreOptions options;
    options.load();
    struct Case {
        const char* name;
        const char* file;
    };
    // Only the part after the last slash or backslash is used, then ".str" is added:
    // "../../etc/passwd" gives passwd.str. The name ".." has no separator, so its dots become
    // underscores, which keeps it from naming the parent directory. An empty name leaves just the
    // ending.
    const Case cases[] = {
        {"fr", "fr.str"},
        {"../../etc/passwd", "passwd.str"},
        {"a\\b\\c", "c.str"},
        {"..", "__.str"},
        {"", ".str"},
    };
    for (const Case& c : cases) {
        options.setLanguage(c.name);
        EXPECT_STREQ(options.getLanguageFile(), c.file) << c.name;
    }
    options.setLanguage("default");
}
