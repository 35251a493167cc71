/*
 * Checks the file, directory, path and rename functions against a real file system, many of them
 * through tables of inputs and expected results. Fixture tests work in a fresh directory that is
 * made before each test and removed after it, so they can create any name without meeting
 * leftovers. Results are mostly confirmed through the standard library or plain system calls and
 * not through the functions under test. The working directory, umask and file-size limit belong to
 * the whole process, so a test that changes one puts it back or does the work in a child process.
 */
#include "zqmin/fs/zq_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "zqmin/file/zq_file.h"

namespace {

// mkdtemp overwrites the six X's in place, so the pattern is copied into a writable buffer that
// ends in a zero. Returns "" when the directory can't be made, for instance when base doesn't
// exist.
std::string make_temp_dir(const char* base)
{
    std::string pattern = std::string(base) + "/zqfs.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        return "";
    return buffer.data();
}

// A file that can't be opened reads as "", the same as an empty one, so tests that care about the
// difference also call exists().
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_all(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// lstat doesn't follow links, so a dangling link counts as existing.
bool exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Gives "" when getcwd fails, as it does once the working directory has been removed.
std::string cwd()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Letters advance by 7 through the alphabet, with one extra step every 251 bytes: byte 1 is 'h',
// and byte 251 is 'q' where the plain step would give 'p'. The text therefore repeats only after
// 3263 bytes instead of 26, which makes a lost, doubled or swapped piece of a copy show up in a
// comparison.
std::string pattern_bytes(size_t count)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

class FsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("/tmp");
        // With an empty dir, path("x") would be "/x" and the test would work in the root
        // directory, so the body must not run.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

// Sets the umask for the test's duration.
class UmaskScope {
public:
    // umask sets the new mask and returns the previous one, which is the only way to learn what to
    // restore.
    explicit UmaskScope(mode_t mask) : old(umask(mask)) {}
    ~UmaskScope() { umask(old); }

private:
    mode_t old;
};

} // namespace

// Backslashes become slashes. A lowercase "c:" is dropped where a slash follows, even inside a
// name ("abc:/d" gives "ab/d"), but a lone "c:" stays. A lowercase "x:" becomes "/u" wherever it
// stands, while the uppercase letters are left alone.
TEST(FsTranslatePath, Table)
{
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"\\skins\\default\\ui.xml", "/skins/default/ui.xml"},
        {"c:/temp/a", "/temp/a"},
        {"x:/data", "/u/data"},
        {"C:/temp", "C:/temp"},
        {"X:/data", "X:/data"},
        {"my x:file", "my /ufile"},
        {"abc:/d", "ab/d"},
        {"c:", "c:"},
        {"x:", "/u"},
        {"plain/path.txt", "plain/path.txt"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_STREQ(zq_translate_path(c.path, out, sizeof out), c.expected) << c.path;
    }
}

TEST(FsTranslatePath, CutsToBufferAndWorksInPlace)
{
    // The full result would be "/uabcdef"; four bytes hold three characters and the terminator,
    // leaving "/ua".
    char small[4];
    EXPECT_STREQ(zq_translate_path("x:abcdef", small, sizeof small), "/ua");

    // Source and destination are the same array. This can work in one forward pass because no
    // replacement is longer than what it replaces.
    char in_place[32] = "c:/a\\b";
    EXPECT_STREQ(zq_translate_path(in_place, in_place, sizeof in_place), "/a/b");
}

// Names hold ':' and '\\' like any other character: the working directory, a
// shared file or a typed path reach the platform as they are.
TEST_F(FsTest, OpenAndUnlinkTakePathsAsTheyAre)
{
    // Several of these would change under zq_translate_path: "x:data" would become "/udata" and
    // "back\\slash" would gain a directory. If opening a file translated its path, the data would
    // not be found under the literal name below.
    const char* names[] = {"box:dir", "back\\slash", "Linux: guide.txt", "c:", "x:data", "c:\\x"};
    for (const char* name : names) {
        std::string where = path(name);
        std::unique_ptr<zq_unix_file_class> file(zq_open_file(where.c_str(), ZQ_WRITE));
        ASSERT_TRUE(file) << name;
        EXPECT_EQ(file->write("hi", 2), 2);
        // The file object goes away before the content is read back through a separate stream.
        file.reset();
        EXPECT_EQ(read_all(where), "hi") << name;
        EXPECT_TRUE(zq_unlink(where.c_str())) << name;
        EXPECT_FALSE(exists(where)) << name;
        EXPECT_FALSE(zq_unlink(where.c_str())) << name;
    }
    EXPECT_EQ(zq_open_file(nullptr, ZQ_READ), nullptr);
    EXPECT_FALSE(zq_unlink(nullptr));
}

// In these rows flag 1 reads and needs an existing file, while 2 writes and creates a missing one
// but keeps old content. Adding 8 to 2 empties the file first. Adding 4 sends writes to the end
// whatever the position, so "abcdef" becomes "abcdefXY" even after seek(0).
TEST_F(FsTest, OpenFlagsTable)
{
    struct Case {
        int flags;
        bool existing;          // "abcdef" is there before opening
        bool opens;
        bool writable;
        bool readable;
        const char* after;      // content after writing "XY" (when writable)
    } cases[] = {
        {1, false, false, false, false, nullptr},
        {1, true, true, false, true, "abcdef"},
        {65, true, true, false, true, "abcdef"},
        {2, false, true, true, false, "XY"},
        {2, true, true, true, false, "XYcdef"},
        {10, true, true, true, false, "XY"},
        {6, true, true, true, false, "abcdefXY"},
        {3, false, true, true, true, "XY"},
        {3, true, true, true, true, "XYcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " existing " << c.existing);
        std::string name = path("flags");
        // All rows use the same name, so the file of the previous row must go before a row that
        // expects none.
        unlink(name.c_str());
        if (c.existing)
            write_all(name, "abcdef");

        std::unique_ptr<zq_unix_file_class> file(zq_open_file(name.c_str(), c.flags));
        ASSERT_EQ(file != nullptr, c.opens);
        if (!file)
            continue;
        char buffer[8] = {};
        // Only a negative result means unreadable. Row 3 on a new file reads 0 bytes from an empty
        // file and still counts as readable.
        EXPECT_EQ(file->read(buffer, 2) >= 0, c.readable);
        // The read may have moved the position by two. Without going back, flags 3 on "abcdef"
        // would give "abXYef" instead of "XYcdef".
        file->seek(0);
        EXPECT_EQ(file->write("XY", 2) == 2, c.writable);
        file.reset();
        EXPECT_EQ(read_all(name), c.after);
    }
}

TEST_F(FsTest, NewFilesAndDirectoriesAreNeverExecutableOrSticky)
{
    // With mask 0022 a file must come out as 0644 and a directory as 0755; with 0077 they are 0600
    // and 0700.
    for (mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        UmaskScope scope(mask);
        // The mask applies only when something is created, so each round needs new names.
        // to_string writes the mask in decimal, which makes the names for 0022 "new18" and
        // "dir18".
        std::string file_name = path("new" + std::to_string(mask));
        std::string dir_name = path("dir" + std::to_string(mask));

        std::unique_ptr<zq_unix_file_class> file(zq_open_file(file_name.c_str(), ZQ_WRITE));
        ASSERT_TRUE(file);
        ASSERT_TRUE(zq_mkdir(dir_name.c_str()));

        struct stat info;
        ASSERT_EQ(stat(file_name.c_str(), &info), 0);
        // Masking with 07777 keeps the set-id and sticky bits in the comparison, so a stray one
        // fails the test as well as a wrong permission.
        EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
        ASSERT_EQ(stat(dir_name.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0777u & ~mask);
    }
}

TEST_F(FsTest, DirectoryWrappers)
{
    std::string sub = path("sub");
    EXPECT_TRUE(zq_mkdir(sub.c_str()));
    // An existing directory is a failure here, unlike in zq_make_path, which accepts directories
    // that are already there.
    EXPECT_FALSE(zq_mkdir(sub.c_str()));
    EXPECT_TRUE(zq_rmdir(sub.c_str()));
    EXPECT_FALSE(zq_rmdir(sub.c_str()));
}

TEST_F(FsTest, FileStatus)
{
    write_all(path("five"), "12345");
    zq_file_status status;
    ASSERT_TRUE(zq_get_file_status(path("five").c_str(), status));
    EXPECT_EQ(status.size, 5u);
    EXPECT_EQ(status.is_directory, 0u);
    EXPECT_NE(status.modified, 0u);

    ASSERT_TRUE(zq_get_file_status(dir.c_str(), status));
    EXPECT_EQ(status.is_directory, 1u);

    // status still holds the directory's record from the call before, so the 0 below shows that a
    // failed call clears the flag instead of leaving it at 1.
    EXPECT_FALSE(zq_get_file_status(path("missing").c_str(), status));
    EXPECT_EQ(status.is_directory, 0u);

    // What is neither a file nor a directory is told apart from a file.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    ASSERT_TRUE(zq_get_file_status(path("pipe").c_str(), status));
    EXPECT_EQ(status.is_regular, 0u);
    ASSERT_TRUE(zq_get_file_status(path("five").c_str(), status));
    EXPECT_EQ(status.is_regular, 1u);
}

TEST_F(FsTest, TruncateAndFullPath)
{
    write_all(path("t"), "abcdef");
    EXPECT_TRUE(zq_truncate(path("t").c_str(), 2));
    EXPECT_EQ(read_all(path("t")), "ab");
    EXPECT_FALSE(zq_truncate(path("missing").c_str(), 2));

    zq_str full;
    EXPECT_EQ(zq_full_path((dir + "/./t").c_str(), full), 1);
    // The full path has its links resolved, so it is compared with the canonical form. The two
    // would differ from dir itself on a machine where /tmp is a link.
    EXPECT_STREQ(full.c_str(), std::filesystem::canonical(path("t")).c_str());
}

// An empty base directory stands for the root, since callers append "/name" to it. A lookup that
// fails must therefore not yield an empty base, or files meant for the lost directory would land
// in the root. The test removes the directory it stands in to cause that failure.
TEST_F(FsTest, WorkingDirectoryThatIsGoneIsNotTakenForTheRoot)
{
    // Back where it started whatever fails on the way.
    struct BackTo {
        std::string dir;
        // A destructor does this because a failed ASSERT returns from the test at once, and later
        // tests would otherwise start in a removed directory.
        ~BackTo() { zq_chdir(dir.c_str()); }
    } back{cwd()};
    std::string gone = path("gone");
    ASSERT_TRUE(zq_mkdir(gone.c_str()));
    ASSERT_TRUE(zq_chdir(gone.c_str()));
    zq_str named, base;
    EXPECT_EQ(zq_get_cwd(named), 1);
    // getcwd reports the path with links resolved, hence the canonical form on the other side.
    EXPECT_STREQ(named.c_str(), std::filesystem::canonical(gone).c_str());
    zq_get_base_dir(base);
    EXPECT_STREQ(base.c_str(), named.c_str());
    ASSERT_TRUE(zq_rmdir(gone.c_str()));
    // Cleared so that ENOENT below must come from this call and not from an earlier one.
    errno = 0;
    EXPECT_EQ(zq_get_cwd(named), 0);
    EXPECT_EQ(errno, ENOENT);
    // named held the old path before the call, so this also shows that a failure empties the
    // output.
    EXPECT_STREQ(named.c_str(), "");
    // Paths made from the base directory stay inside the one that is gone.
    zq_get_base_dir(base);
    EXPECT_STREQ(base.c_str(), ".");
    ASSERT_TRUE(zq_chdir("/"));
    zq_get_base_dir(base);
    EXPECT_STREQ(base.c_str(), "") << "the root's files are /log.txt and so on";
}

TEST(FsFreeDiskSpace, FailureLooksLikePlentyOfSpace)
{
    // A failed query returns a large fixed number, not 0, so a caller that compares it with the
    // space it needs is not stopped by the failure.
    EXPECT_EQ(zq_free_disk_space("/no/such/path/anywhere"), 1099494785025ULL);
    EXPECT_GT(zq_free_disk_space("/tmp"), 0u);
}

// Only the two names with a special meaning to the file system, "." and "..", are changed, one
// underscore for each dot. "..." and "a." are ordinary names and stay. The length stays the same,
// so the change fits in the caller's buffer.
TEST(FsSanitizeName, Table)
{
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {{".", "_"}, {"..", "__"}, {"...", "..."}, {"a.", "a."}, {"", ""}, {"x", "x"}};
    for (const Case& c : cases) {
        char buffer[8];
        strcpy(buffer, c.name);
        zq_sanitize_name(buffer);
        EXPECT_STREQ(buffer, c.expected) << c.name;
    }
    // A null name must be accepted and do nothing.
    zq_sanitize_name(nullptr);
}

// The last component is made with or without a trailing slash, and doubled slashes count as one.
// Rows share the directory: "a/b/c/d" finds "a/b/c" from the row before, so existing directories
// on the way must not count as failures.
TEST_F(FsTest, MakePathTable)
{
    write_all(path("plain"), "x");
    struct Case {
        const char* relative;
        bool result;
        const char* made;       // a directory that exists afterwards
    } cases[] = {
        {"a/b/c/", true, "a/b/c"},
        {"a/b/c/d", true, "a/b/c/d"},
        {"e//f", true, "e/f"},
        {"g\\h", true, "g\\h"},     // backslashes separate the prefixes only
        {"plain/x", false, nullptr},
        {"plain", false, nullptr},
    };
    for (const Case& c : cases) {
        std::string full = path(c.relative);
        // Cleared so that ENOTDIR below can't be left over from an earlier row.
        errno = 0;
        EXPECT_EQ(zq_make_path(full.c_str()), c.result) << c.relative;
        // A plain file in the way is the cause the caller reports.
        if (!c.result) {
            EXPECT_EQ(errno, ENOTDIR) << c.relative;
        }
        if (c.made) {
            struct stat info;
            EXPECT_TRUE(stat(path(c.made).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) << c.relative;
        }
    }
    // For "g\\h" the prefix "g" is made first, and then the whole path as one directory whose name
    // contains the backslash. Both end up side by side, with nothing inside "g".
    EXPECT_TRUE(exists(path("g")));
    EXPECT_FALSE(zq_make_path(""));
}

// The base is set in every row, while directory and extension are written only when a separator or
// a dot is found. That is why "/x." gives two empty strings but "name" leaves both at "keep". The
// last dot of the last component decides: "name.tar.gz" splits before "gz", and the dot in "a.d/c"
// is ignored because it belongs to the directory.
TEST(FsSplitPath, Table)
{
    struct Case {
        const char* path;
        const char* directory;  // "keep" when untouched
        const char* base;
        const char* extension;
    } cases[] = {
        {"dir/name.tar.gz", "dir", "name.tar", "gz"},
        {"name", "keep", "name", "keep"},
        {"a\\b.txt", "a", "b", "txt"},
        {"a.d/c", "a.d", "c", "keep"},
        {"/x.", "", "x", ""},
        {".hidden", "keep", "", "hidden"},
        {"a/b/", "a/b", "", "keep"},
    };
    for (const Case& c : cases) {
        zq_str directory("keep"), base("keep"), extension("keep");
        EXPECT_EQ(zq_split_path(c.path, directory, base, extension), 1);
        EXPECT_STREQ(directory.c_str(), c.directory) << c.path;
        EXPECT_STREQ(base.c_str(), c.base) << c.path;
        EXPECT_STREQ(extension.c_str(), c.extension) << c.path;
    }
}

TEST_F(FsTest, RelativePathComparesWholeComponents)
{
    ASSERT_TRUE(zq_make_path(path("a/b/x/").c_str()));
    ASSERT_TRUE(zq_make_path(path("a/bc/").c_str()));
    // Kept for the return at the end, because the result depends on the working directory, which
    // the next line moves to "a/b".
    std::string old = cwd();
    ASSERT_TRUE(zq_chdir(path("a/b").c_str()));

    struct Case {
        const char* relative;
        // "a/bc" begins with the same characters as "a/b", so a plain prefix comparison would take
        // it for something inside. The parent directory comes out as "../" with its slash.
        const char* expected;
    } cases[] = {{"a/b/x", "x"}, {"a/bc", "../bc"}, {"a", "../"}};
    for (const Case& c : cases) {
        zq_str out;
        zq_relative_path(path(c.relative).c_str(), out);
        EXPECT_STREQ(out.c_str(), c.expected) << c.relative;
    }
    ASSERT_TRUE(zq_chdir(old.c_str()));
}

// Both renames answer 0 or the errno of the failure.
TEST_F(FsTest, RenameReturnsZeroOrTheCause)
{
    write_all(path("from"), "data");
    EXPECT_EQ(zq_rename(path("from").c_str(), path("to").c_str()), 0);
    EXPECT_EQ(read_all(path("to")), "data");
    EXPECT_FALSE(exists(path("from")));

    EXPECT_EQ(zq_rename(path("from").c_str(), path("again").c_str()), ENOENT);
    EXPECT_FALSE(exists(path("again")));
    // The target's directory doesn't exist, which reports the same ENOENT as a missing source. The
    // source must still be intact afterwards.
    EXPECT_EQ(zq_rename(path("to").c_str(), path("no/such/dir").c_str()), ENOENT);
    EXPECT_EQ(read_all(path("to")), "data");

    write_all(path("taken"), "old");
    // The exclusive form refuses a name that is in use and leaves its content alone, where a plain
    // rename would replace it.
    EXPECT_EQ(zq_rename_exclusive(path("to").c_str(), path("taken").c_str()), EEXIST);
    EXPECT_EQ(read_all(path("taken")), "old");
    EXPECT_EQ(zq_rename_exclusive(path("gone").c_str(), path("free").c_str()), ENOENT);
}

// Moves between /tmp and /dev/shm, which are different file systems on most
// machines; the copy goes over a longer old destination, which must not survive.
class FsCrossDeviceTest : public FsTest {
protected:
    void SetUp() override
    {
        FsTest::SetUp();
        other = make_temp_dir("/dev/shm");
        struct stat here, there;
        // On a single file system the rename would succeed without copying, and these tests would
        // prove nothing about the copy path. They are skipped then, and also when /dev/shm offers
        // no directory.
        if (other.empty() || stat(dir.c_str(), &here) != 0 || stat(other.c_str(), &there) != 0 ||
            here.st_dev == there.st_dev)
            GTEST_SKIP() << "no second file system to move across";
    }
    void TearDown() override
    {
        // TearDown also runs after a skip, when other may still be empty.
        if (!other.empty())
            std::filesystem::remove_all(other);
        FsTest::TearDown();
    }

    std::string other;
};

TEST_F(FsCrossDeviceTest, MoveCopiesIntoTruncatedDestination)
{
    std::string content = pattern_bytes(100000);     // several copy pieces
    write_all(path("source"), content);
    std::string destination = other + "/moved";
    // The old file is 150000 bytes longer than the new content. A copy that didn't truncate would
    // leave that many z's behind it.
    write_all(destination, std::string(250000, 'z'));

    EXPECT_EQ(zq_rename(path("source").c_str(), destination.c_str()), 0);
    EXPECT_EQ(read_all(destination), content);
    EXPECT_FALSE(exists(path("source")));
}

namespace {

// Runs in the child process of the test below and reports through its exit code. It needs the
// source already written in full, since the limit applies to every file this process writes.
[[noreturn]] void move_under_size_limit(const std::string& source, const std::string& destination,
                                        const std::string& content)
{
    // By default this signal kills a process that writes past its limit. When it is ignored, the
    // write fails with EFBIG, which the move can handle.
    signal(SIGXFSZ, SIG_IGN);
    // Half of the 100000 bytes, so the copy starts well and fails part of the way. The hard limit
    // is lowered too, and an ordinary process can't raise it again.
    struct rlimit limit = {50000, 50000};
    setrlimit(RLIMIT_FSIZE, &limit);
    int result = zq_rename(source.c_str(), destination.c_str());
    // All three must hold: the cause is reported, the partial copy is gone and the source is still
    // complete.
    bool handled = result == EFBIG && !exists(destination) && read_all(source) == content;
    // _exit leaves at once without running destructors or exit handlers, so the child doesn't
    // clean up what the parent is still using.
    _exit(handled ? 0 : 1);
}

} // namespace

TEST_F(FsCrossDeviceTest, ShortCopyRemovesDestinationAndKeepsSource)
{
    std::string content = pattern_bytes(100000);
    write_all(path("source"), content);
    std::string source = path("source");
    std::string destination = other + "/moved";

    // A file-size limit makes the copy fall short; the check runs in a child
    // process so the limit stays there. Exit 0 means the failure was handled.
    EXPECT_EXIT(move_under_size_limit(source, destination, content),
        ::testing::ExitedWithCode(0), "");
    // Parent and child share the file system, so the result of the child's move can be checked
    // again from here.
    EXPECT_EQ(read_all(source), content);
    EXPECT_FALSE(exists(destination));
}

TEST_F(FsCrossDeviceTest, MissingSourceFails)
{
    EXPECT_EQ(zq_rename(path("none").c_str(), (other + "/x").c_str()), ENOENT);
    // A failed move must not leave an empty destination behind.
    EXPECT_FALSE(exists(other + "/x"));
}

// Provides two files of 1 and 3 bytes that can be told apart by size, an empty directory, and a
// link to nothing that listings must leave out.
class FsListingTest : public FsTest {
protected:
    void SetUp() override
    {
        FsTest::SetUp();
        write_all(path("one"), "1");
        write_all(path("three"), "333");
        mkdir(path("sub").c_str(), 0777);
        ASSERT_EQ(symlink("no-such-target", path("dangling").c_str()), 0);
    }

    // Directory order is unspecified, so names are sorted before they are compared.
    static std::vector<std::string> names(const std::vector<zq_str>& list)
    {
        std::vector<std::string> out;
        for (const zq_str& name : list)
            out.push_back(name.c_str());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(FsListingTest, ListsFilesAndDirectoriesSkippingUnreadableEntries)
{
    zq_dir_listing listing;
    ASSERT_TRUE(zq_get_directory(dir.c_str(), listing, true));
    EXPECT_EQ(names(listing.files), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(names(listing.directories), (std::vector<std::string>{".", "..", "sub"}));
    // status runs parallel to files: entry i of one describes entry i of the other. Directories
    // get no record there.
    ASSERT_EQ(listing.status.size(), listing.files.size());
    for (size_t i = 0; i < listing.files.size(); i++) {
        EXPECT_EQ(listing.status[i].size, std::string(listing.files[i].c_str()) == "one" ? 1u : 3u);
        EXPECT_EQ(listing.status[i].is_directory, 0u);
    }

    zq_dir_listing without_status;
    ASSERT_TRUE(zq_get_directory(dir.c_str(), without_status, false));
    EXPECT_EQ(without_status.files.size(), 2u);
    EXPECT_TRUE(without_status.status.empty());
}

// Links are followed (to a directory: a directory; dangling: left out); what is
// neither is listed as a file, marked regular only when it is one.
TEST_F(FsListingTest, KindsOfEntriesWithAndWithoutStatus)
{
    ASSERT_EQ(symlink(path("one").c_str(), path("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(path("sub").c_str(), path("link-to-dir").c_str()), 0);
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    // Both modes must sort entries into the same kinds, so asking for no status can't change what
    // counts as a directory or a regular file.
    for (bool with_status : {false, true}) {
        SCOPED_TRACE(with_status);
        zq_dir_listing listing;
        ASSERT_TRUE(zq_get_directory(dir.c_str(), listing, with_status));
        EXPECT_EQ(names(listing.files), (std::vector<std::string>{"link-to-file", "one", "pipe", "three"}));
        EXPECT_EQ(names(listing.directories), (std::vector<std::string>{".", "..", "link-to-dir", "sub"}));
        // Unlike status, regular is filled in both modes.
        ASSERT_EQ(listing.regular.size(), listing.files.size());
        for (size_t i = 0; i < listing.files.size(); i++)
            EXPECT_EQ(listing.regular[i], std::string(listing.files[i].c_str()) == "pipe" ? 0 : 1)
                << listing.files[i].c_str();
    }
}

TEST_F(FsListingTest, WhetherADirectoryCanBeListedIsAskedWithoutListingIt)
{
    struct Case {
        std::string path;
        bool listable;
    } cases[] = {
        {dir, true},
        {path("sub"), true},
        {path("one"), false},
        {path("missing"), false},
        {path("dangling"), false},
    };
    for (const Case& c : cases) {
        zq_dir_listing listing;
        EXPECT_EQ(zq_can_list_directory(c.path.c_str()), c.listable) << c.path;
        // The quick question and the real listing must agree for each path, so a caller can rely
        // on the first to predict the second.
        EXPECT_EQ(zq_get_directory(c.path.c_str(), listing, false), c.listable) << c.path;
    }
    EXPECT_FALSE(zq_can_list_directory(nullptr));
    errno = 0;
    EXPECT_FALSE(zq_can_list_directory(path("missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsListingTest, MissingDirectoryLeavesListingUntouched)
{
    zq_dir_listing listing;
    // An entry placed beforehand shows whether a failed call clears the caller's listing.
    listing.files.push_back(zq_str("kept"));
    EXPECT_FALSE(zq_get_directory(path("missing").c_str(), listing, true));
    EXPECT_FALSE(zq_get_directory(path("one").c_str(), listing, true));
    ASSERT_EQ(listing.files.size(), 1u);
    EXPECT_STREQ(listing.files[0].c_str(), "kept");
    EXPECT_TRUE(listing.directories.empty());
}

// Another thread watches the working directory while listings run: it must
// never see it change.
TEST_F(FsListingTest, ListingNeverChangesTheWorkingDirectory)
{
    std::string start = cwd();
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    // The watcher catches a change that is undone before the call returns, which the comparison at
    // the end would miss. It only counts, and the main thread does the checking once the watcher
    // has finished.
    std::thread watcher([&] {
        while (!done)
            if (cwd() != start)
                changes++;
    });
    // A brief change is caught only if the watcher looks at that moment, so many rounds give it
    // many chances.
    for (int i = 0; i < 300; i++) {
        zq_dir_listing listing;
        ASSERT_TRUE(zq_get_directory(dir.c_str(), listing, true));
    }
    done = true;
    watcher.join();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(cwd(), start);
}

TEST_F(FsListingTest, RelativePathIsTakenFromTheWorkingDirectory)
{
    std::string old = cwd();
    ASSERT_TRUE(zq_chdir(dir.c_str()));
    zq_dir_listing listing;
    // "sub" exists only inside dir, so success shows that the name was resolved from the working
    // directory. It is empty, which leaves just the two dot entries.
    EXPECT_TRUE(zq_get_directory("sub", listing, false));
    EXPECT_EQ(names(listing.directories), (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(listing.files.empty());
    ASSERT_TRUE(zq_chdir(old.c_str()));
}

TEST(FsSortDirectory, SortsNamesWithTheirStatusByKey)
{
    // Sorting works in place, so every key starts from a fresh listing in the order b, c, a.
    auto make = [] {
        zq_dir_listing listing;
        const char* names[] = {"b", "c", "a"};
        // {modified, accessed, changed, size}
        uint32_t values[3][4] = {{20, 3, 200, 7}, {10, 1, 300, 9}, {30, 2, 100, 8}};
        for (int i = 0; i < 3; i++) {
            listing.files.push_back(zq_str(names[i]));
            zq_file_status status;
            status.modified = values[i][0];
            status.accessed = values[i][1];
            status.changed = values[i][2];
            status.size = values[i][3];
            listing.status.push_back(status);
            listing.regular.push_back(names[i][0] == 'c' ? 0 : 1);
        }
        return listing;
    };
    struct Case {
        int key;
        const char* order;
    } cases[] = {{0, "cba"}, {1, "cab"}, {2, "abc"}, {3, "bac"}};
    for (const Case& c : cases) {
        zq_dir_listing listing = make();
        zq_sort_directory(listing, c.key);
        std::string order;
        // Whatever the order, b must still carry size 7, a size 8 and c size 9: the letter's place
        // in "bac" plus 7. c must also stay the one entry that isn't regular.
        for (size_t i = 0; i < listing.files.size(); i++) {
            order += listing.files[i].c_str();
            // the status records moved with their names
            EXPECT_EQ(listing.status[i].size, std::string("bac").find(listing.files[i][0]) + 7);
            EXPECT_EQ(listing.regular[i], listing.files[i][0] == 'c' ? 0 : 1);
        }
        EXPECT_EQ(order, c.order) << "key " << c.key;
    }
}
