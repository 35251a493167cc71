#pragma once
#include "common/records/FileList.h"
#include "core/Servant.h"

// The console application: the one Servant of the program. It carries the table
// of console commands (looked up in the order of registration), the list of the
// search results last shown to the console user, and the handlers of the
// commands that belong to no other subsystem.
class ConClientApp : public Servant {
public:
    ConClientApp();
    ~ConClientApp() override;

    // The search results, filled by the console interface; "vr" lists them and
    // "d" numbers them from 1.
    FileList& getResults() { return results; }

    static void cmdHelp(char* line);
    static void cmdViewResults(char* line);
    static void cmdDownload(char* line);
    static void cmdDownloadLink(char* line);
    static void cmdViewOptions(char* line);
    static void cmdPartStyle(char* line);
    static void cmdRunTests(char* line);

private:
    FileList results;
};

extern ConClientApp g_conClientApp;
