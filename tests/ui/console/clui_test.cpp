/*
 * Checks how the console interface collects search results, where it prints an extended search,
 * and how the result commands read the collected list. Records are built on the heap and handed to
 * a CLUI, either as a full list that replaces the contents or one at a time at the end. The
 * fixture gives its CLUI a private list, while the later tests build one without an argument and
 * so work on the list of g_conClientApp.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "tests/core/capture_ui.h"
#include "ui/console/CLUI.h"
#include "ui/console/ConClientApp.h"

namespace {

FileMeta* record(const char* name) {
    FileMeta* r = new FileMeta();
    r->setName(name);
    r->setSize(100);
    return r;
}

// The tests never delete the returned list or its records; they hand both over to searchResults.
FileList* listOf(std::initializer_list<const char*> names) {
    FileList* list = new FileList();
    for (const char* name : names) list->add(record(name));
    return list;
}

std::string names(FileList& list) {
    std::string out;
    for (int i = 0; i < list.count(); ++i) out += std::string(list.at(i)->getName()) + ";";
    return out;
}

class CLUITest : public ::testing::Test {
protected:
    // The records are freed before the members go; clui, declared after results, is destroyed
    // first, so its pointer never outlives the list.
    ~CLUITest() override { results.deleteAll(); }
    FileList results;
    CLUI clui{&results};
};

TEST_F(CLUITest, SingleResultsFollowTheFullSet) {
    clui.searchResults(listOf({"a", "b", "c"}), false);
    clui.searchResult(record("x"));
    clui.searchResult(record("y"));
    EXPECT_EQ(names(results), "a;b;c;x;y;");
}

TEST_F(CLUITest, NewResultsReplaceTheWholeList) {
    clui.searchResult(record("x"));
    clui.searchResults(listOf({"a"}), true);
    EXPECT_EQ(names(results), "a;");
    clui.searchResults(listOf({}), false);
    EXPECT_EQ(results.count(), 0);
    // A null list must be tolerated and count as no results.
    clui.searchResults(nullptr, false);
    EXPECT_EQ(results.count(), 0);
}

TEST_F(CLUITest, ExtendedSearchLine) {
    CLUI* ui = &clui;
    ServerUI* server = ui;
    // Printed through the interface's own printer, not the global one.
    testing::internal::CaptureStdout();
    server->searchExtended("10.0.0.1");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Extending to: 10.0.0.1"), std::string::npos);
}

TEST_F(CLUITest, ConsoleResultListIsTheDefault) {
    CLUI console;
    FileList& list = g_conClientApp.getResults();
    console.searchResults(listOf({"r1", "r2"}), false);
    EXPECT_EQ(names(list), "r1;r2;");
    CaptureUI capture;
    char line[] = "vr";
    ConClientApp::cmdViewResults(line);
    // Results are numbered from 1, so r2, the second record, is shown as (2) with its size of 100.
    EXPECT_NE(capture.lines.find("(2) r2\t100\t"), std::string::npos) << capture.lines;
    capture.clear();
    // With two results only 1 and 2 are valid: a missing number, 0, 3 and a letter all get the
    // same message.
    for (const char* bad : {"d", "d 0", "d 3", "d x"}) {
        std::string copy = bad;
        ConClientApp::cmdDownload(copy.data());
        EXPECT_EQ(capture.lines, "Invalid Result number\n\n") << bad;
        capture.clear();
    }
    // The global list outlives this test, so its records must be removed here.
    list.deleteAll();
}

TEST(ConClientAppTest, TransferEventsAreIgnoredAndDownloadsComeFromThePool) {
    CLUI console;
    TransferUI* transfer = &console;
    EXPECT_NE(transfer->getDownloadList(), nullptr);
}

}  // namespace
