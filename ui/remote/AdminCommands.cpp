/*
 * Passes the arguments of two console commands to g_adminSettings, which does its own locking, and
 * prints replies through g_uiGateway. Only the object in memory changes here; the options record
 * follows when AdminSettings::save runs.
 */
#include "ui/remote/AdminCommands.h"

#include <string>
#include <vector>

#include "common/strings/XMLStringTable.h"
#include "core/CommandWords.h"
#include "common/output/UIGateway.h"
#include "ui/remote/AdminSettings.h"

void cmdSetAdminPort(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    // A missing argument counts as 0, so an argument that reads as 0 also shows the current port
    // instead of the range message.
    long port = words.size() > 1 ? CommandWords::leadingNumber(words[1].c_str()) : 0;
    if (port == 0) {
        g_uiGateway->printLine("%d", g_adminSettings.getDoorPort());
        return;
    }
    if (!AdminSettings::validPort(port)) {
        zq_str text = g_xmlStringTable.text("adminPortRange", "The port must be a number from 1 to 65535.");
        g_uiGateway->printLine("%s", text.c_str());
        return;
    }
    g_adminSettings.setDoorPort(static_cast<int>(port));
    zq_str text = g_xmlStringTable.text("portWillChange", "Port will change when you restart.");
    g_uiGateway->printLine("%s", text.c_str());
}

void cmdSetAdminLogin(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    const char* name = words.size() > 1 ? words[1].c_str() : nullptr;
    // With a name but no password this stays null, and setLogin then clears the whole login.
    const char* pass = words.size() > 2 ? words[2].c_str() : nullptr;
    if (!g_adminSettings.setLogin(name, pass)) {
        zq_str text = g_xmlStringTable.text("adminLoginTooLong",
                                            "Name and password may have at most 128 characters each.");
        g_uiGateway->printLine("%s", text.c_str());
    }
}
