#pragma once
#include <atomic>
#include "common/list/LL.h"
#include <string>
#include <vector>
#include "core/MessageQ.h"
#include "core/PageViewer.h"
#include "zqmin/string/zq_str.h"

// A console command: its word, its handler (given the whole line) and a help line.
struct CommandEntry {
    zq_str name;
    void (*handler)(char* line);
    zq_str help;
};

// The console command interpreter: reads lines at the prompt on the main thread,
// runs them on the core thread as MSG_COMMAND and shows paged listings.
class Meta;
class MetaList;

class Servant : public MessageHandler {
public:
    Servant();
    void handle(Message* message) override;
    void discard(Message* message) override;
    virtual ~Servant();
    virtual void unknownCommand(const char* line);
    virtual void registerTypes(MessageQ* queue);

    void prompt();
    void execute(const char* line);
    bool yesNo(const char* question);
    void exitConfirm();
    void masterCommand(char* line);
    void helpList();

    // Shared printing of record lists: a header of tag labels, then one numbered
    // row per record with the texts of the header's tags.
    void printFileList(MetaList* list);
    void printListHeader(Meta* record, std::vector<std::string>& keys);
    void printListRow(Meta* record, const std::vector<std::string>& keys, int row);
    void printMetaInfo(Meta* record);

    void addCommand(const char* word, void (*handler)(char* line), const char* help = nullptr);
    bool isRunning() const { return running.load(); }
    // Clears the running flag and wakes the console, wherever it waits.
    void stopRunning();
    bool isMasterMode() const { return masterMode; }
    bool isDone() const { return done.load(); }
    // Posts a line of the console's own (typed, or given on the command line) and
    // marks it as posted: only such a line may page its output on the console.
    void postConsoleLine(const char* line);
    PageViewer& getPager() { return pager; }
    // A "q" executed away from the main thread leaves its question to the main thread.
    void askExitIfRequested();

    // Command handlers of the interpreter itself.
    static void cmdExit(char* line);
    static void cmdMaster(char* line);

private:
    bool runEntry(LL& list, const char* word, char* line);
    std::atomic<bool> done;
    LL commands;
    LL masterCommands;
    bool masterMode;
    zq_str promptText;
    std::atomic<bool> running;
    std::atomic<bool> exitRequested;
    // The console's line waiting in the queue; compared, never read.
    std::atomic<const void*> consoleLine;
    PageViewer pager;
};

extern Servant* g_servant;
