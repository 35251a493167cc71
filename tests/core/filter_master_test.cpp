/*
 * These tests drive the word filter through real files: a test writes a word list to a private
 * directory, loads it, and checks which results survive and what text the filter gives back. A
 * fixture supplies the directory and a fresh filter for each test, while small helpers build
 * results and turn the filter's text into a std::string. The cases cover line splitting, matching
 * whatever the case, failed loads, reloads, saving, and a list of ten thousand words. Filtering
 * changes the list it is given, so expectations are read from that same list afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/FilterMaster.h"

namespace {

// A private directory for the word files of one test.
struct FilterMasterTest : ::testing::Test {
    std::filesystem::path dir;
    FilterMaster filter;

    void SetUp() override {
        // mkdtemp replaces the six X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/filter-master-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is returned. Writing the same name again truncates the old content.
    std::string write(const std::string& text, const char* name = "filters.txt") {
        std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// The caller owns the record: it either deletes it or hands it to a Results list. Without a type
// the record gets no ST_TYPE tag, so a match can't come from there.
FileMeta* result(const std::string& name, const char* type = nullptr) {
    FileMeta* record = new FileMeta();
    record->setName(name.c_str());
    record->setSize(1000);
    if (type) record->addTag(MetaTag::makeSpecialTag(ST_TYPE, type));
    return record;
}

// A list of results named by the texts; the list deletes them at the end.
struct Results {
    FileList list;
    explicit Results(const std::vector<std::string>& names) {
        for (const std::string& name : names) list.add(result(name));
    }
    ~Results() { list.deleteAll(); }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (int i = 0; i < list.count(); i++) out.emplace_back(list.at(i)->getName());
        return out;
    }
};

// The text of an empty filter may come back as a null pointer, and a std::string must not be built
// from null, so null becomes "".
std::string joined(FilterMaster& filter) {
    zq_str text;
    filter.getText(text);
    return text.c_str() ? text.c_str() : "";
}

}  // namespace

TEST_F(FilterMasterTest, EachLineIsAWordAndAnyWordDropsAResultWhateverItsCase) {
    struct Case {
        const char* what;
        std::string file;
        std::string words;   // getText
        std::vector<std::string> kept;
    };
    // The names are near misses for one another: "alphabet" contains "alpha" but not "beta", and
    // "twowords" differs from "two words here" by the blank alone.
    const std::vector<std::string> names = {"Alpha Song.mp3", "the BETA tape", "gamma", "alphabet", "two words here",
                                            "twowords"};
    // In the lone CR case the "ma" after the CR is lost and doesn't become a second word; "gam"
    // alone still drops "gamma".
    const Case cases[] = {
        {"CR LF with an empty line", "alpha\r\n\r\nbeta\r\n", "alpha\r\nbeta\r\n", {"gamma", "two words here", "twowords"}},
        {"upper-case words", "ALPHA\nGaMmA\n", "ALPHA\r\nGaMmA\r\n", {"the BETA tape", "two words here", "twowords"}},
        {"no final line break", "beta", "beta\r\n", {"Alpha Song.mp3", "gamma", "alphabet", "two words here", "twowords"}},
        {"a line is taken whole, blanks included", "two words\n", "two words\r\n",
         {"Alpha Song.mp3", "the BETA tape", "gamma", "alphabet", "twowords"}},
        {"a lone CR ends the word", "gam\rma\n", "gam\r\n", {"Alpha Song.mp3", "the BETA tape", "alphabet", "two words here", "twowords"}},
        {"empty file", "", "", names},
        {"only empty lines", "\n\r\n\n", "", names},
    };
    // One filter serves all the cases, so each load must also get rid of the words of the case
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(filter.load(write(c.file).c_str()));
        EXPECT_EQ(joined(filter), c.words);
        Results results(names);
        filter.filterList(&results.list);
        EXPECT_EQ(results.names(), c.kept);
    }
}

TEST_F(FilterMasterTest, AMissingFileFiltersNothing) {
    // A word is loaded first so that a failed load that kept the old list would show up below.
    filter.load(write("gamma\n").c_str());
    EXPECT_FALSE(filter.load((dir / "nothing.txt").string().c_str()));
    EXPECT_EQ(filter.wordCount(), 0);
    Results results({"gamma", "delta"});
    filter.filterList(&results.list);
    EXPECT_EQ(results.names(), (std::vector<std::string>{"gamma", "delta"}));
    FileMeta* single = result("gamma");
    EXPECT_FALSE(filter.matches(single));
    delete single;
}

TEST_F(FilterMasterTest, AnyTextTagCountsAndSingleResultsAreTested) {
    filter.load(write("audio\n").c_str());
    // Neither name contains "audio"; only the type tag can make this record match.
    FileMeta* typed = result("song", "Audio");
    FileMeta* plain = result("song");
    EXPECT_TRUE(filter.matches(typed));
    EXPECT_FALSE(filter.matches(plain));
    EXPECT_FALSE(filter.matches(nullptr));
    delete typed;
    delete plain;
}

TEST_F(FilterMasterTest, AReloadReplacesTheWords) {
    std::string path = write("alpha\n");
    filter.load(path.c_str());
    // This overwrites the file that path names, so the second load reads new content from the same
    // place.
    write("beta\n");
    filter.load(path.c_str());
    EXPECT_EQ(joined(filter), "beta\r\n");
    Results results({"alpha", "beta"});
    filter.filterList(&results.list);
    EXPECT_EQ(results.names(), std::vector<std::string>{"alpha"});
}

TEST_F(FilterMasterTest, ALongLineIsTakenInPiecesOfTheLineBuffer) {
    // 600 characters are cut into pieces of 255, 255 and 90, hence three words. A different letter
    // for each piece shows exactly where the cuts fall.
    std::string line = std::string(255, 'a') + std::string(255, 'b') + std::string(90, 'c');
    filter.load(write(line + "\n").c_str());
    EXPECT_EQ(filter.wordCount(), 3);
    EXPECT_EQ(joined(filter), std::string(255, 'a') + "\r\n" + std::string(255, 'b') + "\r\n" +
                                  std::string(90, 'c') + "\r\n");
}

TEST_F(FilterMasterTest, AddWordIgnoresEmptyTextsAndClearEmptiesTheFilter) {
    filter.addWord(nullptr);
    filter.addWord("");
    EXPECT_EQ(filter.wordCount(), 0);
    filter.addWord("x");
    FileMeta* record = result("xylophone");
    EXPECT_TRUE(filter.matches(record));
    filter.clear();
    EXPECT_FALSE(filter.matches(record));
    EXPECT_EQ(joined(filter), "");
    delete record;
}

TEST_F(FilterMasterTest, SaveTextReplacesTheFileWhole) {
    std::string path = write("old\n");
    filter.load(path.c_str());
    // A null path means the file of the last load, so the load above has to come first.
    EXPECT_TRUE(filter.saveText("new\r\nwords\r\n", nullptr));   // the loaded path
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "new\r\nwords\r\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
    EXPECT_TRUE(filter.load(path.c_str()));
    EXPECT_EQ(filter.wordCount(), 2);
    // The parent directory "no" doesn't exist, so the file can't be created and the save must
    // report failure.
    EXPECT_FALSE(filter.saveText("x", (dir / "no" / "such.txt").string().c_str()));
}

// Ten thousand words make one OR chain ten thousand deep; matching, filtering
// and freeing it must not depend on the stack.
TEST_F(FilterMasterTest, TenThousandWordsLoadAndFilter) {
    std::string text;
    // Starting at 100000 keeps every number six digits long, so no word is a prefix of another.
    for (int i = 0; i < 10000; i++) text += "word" + std::to_string(100000 + i) + "\n";
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(filter.load(write(text).c_str()));
    EXPECT_EQ(filter.wordCount(), 10000);
    std::vector<std::string> names;
    for (int i = 0; i < 200; i++) names.push_back("file " + std::to_string(i));
    // This name and the next hit the first and the last word loaded, so both ends of the chain are
    // tried.
    names.push_back("WORD100000 first");
    names.push_back("the last one word109999");
    names.push_back("word10999 is no word");   // a prefix of a word, not a word
    Results results(names);
    filter.filterList(&results.list);
    std::vector<std::string> kept(names.begin(), names.begin() + 200);
    kept.push_back("word10999 is no word");
    EXPECT_EQ(results.names(), kept);
    // Each word has 10 characters ("word" and six digits) plus CR LF, which makes 12.
    EXPECT_EQ(joined(filter).size(), 10000u * 12);
    filter.load(write(text).c_str());   // a reload frees the whole chain
    // The time is only recorded as a test property; no limit is checked, so a slow machine can't
    // fail the test.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    RecordProperty("seconds", std::to_string(seconds));
}
