/*
 * Replaces the two ends of the controller's connections with recorders, so that tests can compare
 * plain lists. Console output is formatted and stored by kind, queued packets are unpacked into
 * events, and posted messages are noted and their data freed. The message sink takes over handlers
 * in the global queue for as long as it lives, so it must be destroyed before anything else relies
 * on the former ones.
 */
#pragma once
// Shared by the controller tests: a console that records what it is given, a
// controller without a socket whose queued events can be taken out, and a sink
// for the messages the requests post.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/records/FileMeta.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "net/TCPPacket.h"
#include "server/IpPort.h"
#include "server/Search.h"
#include "transfer/TransferUI.h"
#include "ui/remote/TarnController.h"
#include "zqmin/string/zq_str.h"

// Text beyond 4095 characters is cut, since vsnprintf() writes no more than the buffer holds,
// including the final NUL.
inline std::string formatArgs(const char* format, va_list args) {
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

// Uses the name format from the function around it, so it works only where that is the last named
// parameter before the dots.
#define RECORD_INTO(list)                       \
    do {                                        \
        va_list args;                           \
        va_start(args, format);                 \
        list.push_back(formatArgs(format, args)); \
        va_end(args);                           \
    } while (0)

struct RecordingConsole : UIGateway, CoreUI, TransferUI {
    std::vector<std::string> lines, parts, verboseLines, flushed, hashTexts;
    // Notices are only counted and their pointers never looked at, so tests may pass null.
    int slotChanges = 0, slotRemovals = 0, friendChanges = 0, downloadChanges = 0, downloadRemovals = 0;
    bool verboseSet = false;

    void setVerbose(bool on) override {
        verboseSet = on;
        UIGateway::setVerbose(on);
    }
    void printLine(const char* format, ...) override { RECORD_INTO(lines); }
    void print(const char* format, ...) override { RECORD_INTO(parts); }
    void verbosePrint(const char* format, ...) override { RECORD_INTO(verboseLines); }
    void printFlush(const char* format, ...) override { RECORD_INTO(flushed); }
    // Null is stored as an empty text, because a std::string must not be built from a null
    // pointer.
    void hashStatus(const char* text) override { hashTexts.push_back(text ? text : ""); }
    void uploadSlotChanged(UploadSlot*) override { ++slotChanges; }
    void uploadSlotRemoved(UploadSlot*) override { ++slotRemovals; }
    void friendsChanged() override { ++friendChanges; }
    void downloadChanged(Download*) override { ++downloadChanges; }
    void downloadRemoved(Download*) override { ++downloadRemovals; }
};

struct Event {
    // Is -1 when the packet's frame was wrong, which no comparison with a real opcode can match.
    int opcode;
    std::vector<uint8_t> body;
};

// A controller over no socket: what it would send stays in its queue.
struct ProbeController : TarnController {
    explicit ProbeController(TarnTCPUI* ui) : TarnController(nullptr, ui) {}

    // Empties the queue, so a second call returns only what was queued since. The packets are
    // taken off the queue before they are deleted, and the events hold copies of their bytes.
    std::vector<Event> takeEvents() {
        std::vector<Event> out;
        while (TCPPacket* packet = static_cast<TCPPacket*>(sendQueue.get(0))) {
            sendQueue.remove(packet);
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packet->data());
            // The top byte is made unsigned first, because shifting a value of 128 or more by 24
            // would overflow an int.
            uint32_t length = bytes[1] | bytes[2] << 8 | bytes[3] << 16 | static_cast<uint32_t>(bytes[4]) << 24;
            // The length counts the opcode and the body but not the five bytes before them. With
            // length 8 the packet must have 13 bytes, and the body is the seven that start at
            // offset 6.
            if (bytes[0] == 0xE3 && length >= 1 && static_cast<int>(length) + 5 == packet->getSize())
                out.push_back({bytes[5], std::vector<uint8_t>(bytes + 6, bytes + 5 + length)});
            else
                out.push_back({-1, {}});
            delete packet;
        }
        return out;
    }
    using GUIController::handleLogin;
    using TarnController::handlePacket;
    // Told to leave the pool at its next service step.
    bool isClosing() const { return closeNowFlag; }
};

// Takes the messages the requests post and frees their data.
struct MessageSink : MessageHandler {
    // Only these types are caught. A request that posts another type needs it added here and, if
    // it carries data, a matching case in handle().
    static constexpr int TYPES[] = {MSG_COMMAND, MSG_SEARCH, MSG_SEARCH_ALT, MSG_SEARCH_EXTEND, MSG_SEARCH_EXTEND_ALT,
                                    MSG_SEARCH_MORE, MSG_DOWNLOAD_START, MSG_SERVER_CONNECT, MSG_SERVER_DISCONNECT};
    std::vector<int> types;
    std::vector<std::string> commands;
    MessageHandler* previous[sizeof TYPES / sizeof TYPES[0]];

    MessageSink() {
        for (size_t i = 0; i < sizeof TYPES / sizeof TYPES[0]; ++i) {
            previous[i] = g_messageQ.getHandler(TYPES[i]);
            g_messageQ.setHandler(this, TYPES[i]);
        }
    }
    // Drains while this object is still the handler, so that leftover messages are freed here and
    // do not reach the restored handlers.
    ~MessageSink() {
        drain();
        for (size_t i = 0; i < sizeof TYPES / sizeof TYPES[0]; ++i) g_messageQ.setHandler(previous[i], TYPES[i]);
    }
    void drain() {
        while (g_messageQ.pending() > 0) g_messageQ.run(0);
    }
    // Owns the data of each message it gets. The pointer is untyped, so it must be cast to the
    // type that was posted before it is freed.
    void handle(Message* message) override {
        types.push_back(message->type);
        switch (message->type) {
        case MSG_COMMAND: {
            zq_str* line = static_cast<zq_str*>(message->data);
            commands.push_back(line && line->c_str() ? line->c_str() : "");
            delete line;
            break;
        }
        case MSG_SEARCH:
        case MSG_SEARCH_ALT:
        case MSG_SEARCH_EXTEND:
        case MSG_SEARCH_EXTEND_ALT:
            // Released and not deleted: the message held just one reference, and the controller
            // goes on using the same search.
            if (message->data) static_cast<Search*>(message->data)->release();
            break;
        case MSG_DOWNLOAD_START: delete static_cast<FileMeta*>(message->data); break;
        case MSG_SERVER_CONNECT: delete static_cast<IpPort*>(message->data); break;
        default: break;
        }
    }
};
