#include "core/Servant.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/meta/Meta.h"
#include "common/meta/MetaList.h"
#include "common/meta/MetaTag.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/TextUtil.h"
#include "core/ConsoleInput.h"
#include "common/output/UIGateway.h"
#include "zqmin/threads/linux/zq_threads.h"

static const char* const SEPARATORS = " ,\t\n\"";
static const int PROMPT_LINE = 255;     // at most 254 characters per line
static const int ANSWER_LINE = 82;      // at most 81 characters per answer
static const int MAX_COLUMNS = 254;     // tags shown in a list header
// How often the console looks whether its command has been executed.
static const int COMMAND_POLL_MS = 10;
static const int TAG_TEXT = 128;        // at most 127 characters of a tag's text

Servant* g_servant = nullptr;

Servant::Servant()
    : done(true), masterMode(false), promptText("> "), running(true), exitRequested(false), consoleLine(nullptr) {}

Servant::~Servant() {
    for (LL* list : {&commands, &masterCommands}) {
        for (LLNode* n = nullptr; void* e = LL::nextElement(list, n);) delete static_cast<CommandEntry*>(e);
        list->clear();
    }
}

void Servant::addCommand(const char* word, void (*handler)(char* line), const char* help) {
    commands.append(new CommandEntry{zq_str(word), handler, zq_str(help ? help : "")});
}

void Servant::registerTypes(MessageQ* queue) { queue->setHandler(this, MSG_COMMAND); }

void Servant::handle(Message* message) {
    if (message->type != MSG_COMMAND) return;
    zq_str* line = static_cast<zq_str*>(message->data);
    // A controller's listing goes to the controller: the pager only serves
    // the console's own lines.
    const void* own = line;
    bool console = line && consoleLine.compare_exchange_strong(own, nullptr);
    {
        PageViewer::ConsoleCommand scope(pager, console);
        if (g_servant) g_servant->execute(line ? line->c_str() : "");
    }
    delete line;
    // Only the console's own line ends the console's wait: a controller's
    // command run meanwhile says nothing about the console's.
    if (console) done.store(true);
}

void Servant::postConsoleLine(const char* line) {
    zq_str* posted = new zq_str(line ? line : "");
    done.store(false);
    consoleLine.store(posted);
    g_messageQ.post(MSG_COMMAND, posted);
}

void Servant::stopRunning() {
    running.store(false);
    ConsoleInput::requestStop();
}

void Servant::discard(Message* message) {
    if (message->type != MSG_COMMAND) return;
    const void* own = message->data;
    // A console line that will never run no longer keeps the console waiting.
    if (own && consoleLine.compare_exchange_strong(own, nullptr)) done.store(true);
    delete static_cast<zq_str*>(message->data);
}

void Servant::unknownCommand(const char*) {
    g_uiGateway->printLine("%s\n", g_xmlStringTable.text("STRINGS_UNKNOWN_COMMAND",
                                                         "Unrecognized command. type ? for help").c_str());
}

bool Servant::runEntry(LL& list, const char* word, char* line) {
    for (LLNode* n = nullptr; void* e = LL::nextElement(&list, n);) {
        CommandEntry* entry = static_cast<CommandEntry*>(e);
        if (entry->name == word) {
            entry->handler(line);
            return true;
        }
    }
    return false;
}

void Servant::execute(const char* line) {
    std::string forHandler(line ? line : "");
    std::string word(forHandler.size() + 1, '\0');
    int r = zq_strtok(forHandler.c_str(), SEPARATORS, 0, word.data(), static_cast<int>(word.size()));
    bool found = false;
    if (r != 0 && word[0] != '\0') {
        std::vector<char> copy(forHandler.begin(), forHandler.end());
        copy.push_back('\0');
        if (masterMode) found = runEntry(masterCommands, word.c_str(), copy.data());
        if (!found) found = runEntry(commands, word.c_str(), copy.data());
    }
    if (!found) unknownCommand(forHandler.c_str());
}

void Servant::prompt() {
    printf("%s", promptText.c_str());
    fflush(stdout);
    char line[PROMPT_LINE];
    ConsoleInput::clearInput();
    if (!ConsoleInput::readLine(line, sizeof line)) {
        // The end of input (or a stop signal) is a confirmed "q".
        printf("\n");
        fflush(stdout);
        stopRunning();
        return;
    }
    done.store(false);
    if (std::strcmp(line, "q") == 0) {
        exitConfirm();
        return;
    }
    postConsoleLine(line);
    // The core thread answers at once now: a short step keeps the prompt close
    // behind the answer.
    while (!done.load()) zq_sleep_ms(COMMAND_POLL_MS);
    askExitIfRequested();
    pager.show();
}

bool Servant::yesNo(const char* question) {
    g_uiGateway->printLine("%s?(y or n): ", question);
    fflush(stdout);
    ConsoleInput::clearInput();
    char answer[ANSWER_LINE];
    if (!ConsoleInput::readWholeLine(answer, sizeof answer)) {
        // A stop signal answers yes to quitting; the end of input answers no.
        return ConsoleInput::stopRequested();
    }
    return answer[0] == 'y' || answer[0] == 'Y';
}

void Servant::exitConfirm() {
    // The console is read only by the main thread.
    if (!pthread_equal(zq_thread_self(), zq_main_thread())) {
        exitRequested.store(true);
        return;
    }
    zq_str question = g_xmlStringTable.text("areYouSureExit", "Are you sure you want to exit");
    if (yesNo(question.c_str()) || ConsoleInput::stopRequested()) stopRunning();
}

void Servant::askExitIfRequested() {
    if (exitRequested.exchange(false)) exitConfirm();
}

void Servant::masterCommand(char* line) {
    char word[256];
    int next = zq_strtok(line, SEPARATORS, 0, word, sizeof word);
    bool off = false;
    if (next > 0 && zq_strtok(line, SEPARATORS, next, word, sizeof word) != 0) off = word[0] == '-';
    masterMode = !off;
    g_uiGateway->printLine("%s", off ? "Master mode off." : "Master mode on.");
}

void Servant::helpList() {
    g_uiGateway->printLine("%s", g_xmlStringTable.text("helpCommand", "Commands: (optional arguments)").c_str());
    for (LLNode* n = nullptr; void* e = LL::nextElement(&commands, n);) {
        CommandEntry* entry = static_cast<CommandEntry*>(e);
        if (!entry->help.is_empty()) g_uiGateway->printLine("%s", entry->help.c_str());
    }
}

void Servant::cmdExit(char*) {
    if (g_servant) g_servant->exitConfirm();
}

void Servant::cmdMaster(char* line) {
    if (g_servant) g_servant->masterCommand(line);
}

static void printNone() {
    g_uiGateway->printLine("%s", g_xmlStringTable.text("STRINGS_NONE", "None.").c_str());
}

void Servant::printFileList(MetaList* list) {
    if (!list || list->count() == 0) {
        printNone();
        return;
    }
    LLsafe::Guard records(list->getList());
    std::vector<std::string> keys;
    int row = 0;
    for (LLNode* n = nullptr; void* e = records.next(n);) {
        Meta* record = static_cast<Meta*>(e);
        if (row == 0) printListHeader(record, keys);
        printListRow(record, keys, row++);
    }
}

void Servant::printListHeader(Meta* record, std::vector<std::string>& keys) {
    keys.clear();
    std::string header;
    int walked = 0;
    for (LLNode* n = nullptr; void* e = LL::nextElement(record->getTagList(), n);) {
        if (++walked > MAX_COLUMNS) break;
        MetaTag* tag = static_cast<MetaTag*>(e);
        const char* label = tag->label();
        // Only labelled tags get a column of their own.
        if (!label || !*label) continue;
        keys.emplace_back(tag->getName());
        // A tag unknown to us is labelled with its name, which came from outside.
        header += consoleText(label).c_str();
        header += '\t';
    }
    g_uiGateway->printLine("%s", header.c_str());
}

void Servant::printListRow(Meta* record, const std::vector<std::string>& keys, int row) {
    char number[16];
    snprintf(number, sizeof number, "(%d) ", row + 1);
    std::string line = number;
    for (const std::string& key : keys) {
        char text[TAG_TEXT];
        record->getTagText(key.c_str(), text, sizeof text);
        // Tag texts come from peers and servers: no control character reaches the console.
        zq_str shown = consoleText(text);
        if (shown.c_str()) line += shown.c_str();
        line += '\t';
    }
    g_uiGateway->printLine("%s", line.c_str());
}

void Servant::printMetaInfo(Meta* record) {
    if (!record) {
        printNone();
        return;
    }
    g_uiGateway->printLine("%s", g_xmlStringTable.text("metaInfo", "Meta Information:").c_str());
    for (LLNode* n = nullptr; void* e = LL::nextElement(record->getTagList(), n);) {
        MetaTag* tag = static_cast<MetaTag*>(e);
        char text[TAG_TEXT] = "";
        tag->toText(text, sizeof text);
        g_uiGateway->printLine("%s:\t\t%s", consoleText(tag->label()).c_str(), consoleText(text).c_str());
    }
}
