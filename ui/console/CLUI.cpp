/*
 * Turns server events into console output and feeds search results into one list. Single records
 * are added as they arrive, while a whole result list replaces the earlier contents and hands its
 * records over. Download changes print nothing.
 */
#include "ui/console/CLUI.h"

#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/TextUtil.h"
#include "download/DLPool.h"
#include "ui/console/ConClientApp.h"
#include "zqmin/error/zq_error.h"

CLUI::CLUI() : CLUI(&g_conClientApp.getResults()) {}

CLUI::CLUI(FileList* resultList) : results(resultList) {}

CLUI::~CLUI() {}

void CLUI::connected(const char* serverName) { zq_debug_print("Connected to: %s\n", consoleText(serverName).c_str()); }

void CLUI::disconnected() { zq_debug_print("Disconnected\n"); }

void CLUI::searchExtended(const char* serverName) {
    const char* extending = g_xmlStringTable.get(22);
    printLine("%s %s", extending ? extending : "", consoleText(serverName).c_str());
}

void CLUI::searchResult(FileMeta* record) {
    if (record) results->add(record);
}

void CLUI::searchResults(FileList* list, bool) {
    zq_debug_print("Results returned\n");
    results->deleteAll();
    if (list) results->appendAll(list);
    // The records now belong to the result list.
    if (list) {
        // The container is emptied before it is deleted, so that no record has two owners; the
        // caller must not use the list afterwards.
        list->forgetAll();
        delete list;
    }
}

void CLUI::downloadChanged(Download*) {}

void CLUI::downloadRemoved(Download*) {}

LLsafe* CLUI::getDownloadList() { return g_dlPool.getDownloadList(); }
