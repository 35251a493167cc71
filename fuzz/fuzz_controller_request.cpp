// The requests a remote controller sends, read from arbitrary bytes: the first
// byte picks the login or a request opcode, the rest is the body. A request
// either keeps or ends the connection; nothing is read past the body, a failed
// login never attaches (nor stays waiting at the door), a search that does not
// read is never posted, and every event the client queues in answer is framed
// with the length of what it carries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/records/FileMeta.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "net/TCPPacket.h"
#include "quiet_ui.h"
#include "record_fuzz_support.h"
#include "server/IpPort.h"
#include "server/Search.h"
#include "transfer/TransferUI.h"
#include "ui/remote/AdminSettings.h"
#include "ui/remote/ControllerOpcodes.h"
#include "ui/remote/LoginGate.h"
#include "ui/remote/TarnController.h"
#include "ui/remote/TarnTCPUI.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/string/zq_str.h"

namespace {

// The console under the controller interface: says nothing, takes no events.
struct QuietConsole : FuzzQuietUI, CoreUI, TransferUI {};

struct Probe : TarnController {
    explicit Probe(TarnTCPUI* ui) : TarnController(nullptr, ui) {}
    // Checks and frees what the controller queued.
    void checkEvents() {
        while (TCPPacket* packet = static_cast<TCPPacket*>(sendQueue.get(0))) {
            sendQueue.remove(packet);
            const uint8_t* d = reinterpret_cast<const uint8_t*>(packet->data());
            uint32_t length = d[1] | d[2] << 8 | d[3] << 16 | static_cast<uint32_t>(d[4]) << 24;
            fuzzCheck(d[0] == ControllerOpcodes::MARKER && length >= 1);
            fuzzCheck(static_cast<int64_t>(length) + 5 == packet->getSize());
            delete packet;
        }
    }
};

struct Sink : MessageHandler {
    void handle(Message* m) override {
        switch (m->type) {
        case MSG_COMMAND: delete static_cast<zq_str*>(m->data); break;
        case MSG_SEARCH:
        case MSG_SEARCH_ALT:
        case MSG_SEARCH_EXTEND:
        case MSG_SEARCH_EXTEND_ALT:
            // Only a search that was read whole goes to a server.
            fuzzCheck(m->data && !static_cast<Search*>(m->data)->isEmpty());
            if (m->data) static_cast<Search*>(m->data)->release();
            break;
        case MSG_DOWNLOAD_START: delete static_cast<FileMeta*>(m->data); break;
        case MSG_SERVER_CONNECT: delete static_cast<IpPort*>(m->data); break;
        default: break;
        }
    }
};

struct World {
    QuietConsole console;
    TarnTCPUI ui{&console, &console, &console, nullptr, false};
    Sink sink;
    Probe* attached;

    World() {
        g_uiGateway = &ui;
        for (int type : {MSG_COMMAND, MSG_SEARCH, MSG_SEARCH_ALT, MSG_SEARCH_EXTEND, MSG_SEARCH_EXTEND_ALT,
                         MSG_SEARCH_MORE, MSG_DOWNLOAD_START, MSG_SERVER_CONNECT, MSG_SERVER_DISCONNECT})
            g_messageQ.setHandler(&sink, type);
        g_adminSettings.setLogin("wren", "secret");
        // One controller stays attached for every request, so that its status
        // task joins the core thread's list once only.
        attached = new Probe(&ui);
        std::vector<uint8_t> login = {4, 0, 'w', 'r', 'e', 'n', 6, 0, 's', 'e', 'c', 'r', 'e', 't'};
        FuzzReader body(login.data(), login.size());
        fuzzCheck(attached->handleLogin(ControllerOpcodes::GUI_LOGIN, body.get()));
        attached->checkEvents();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > k_fuzzMaxInput) return 0;
    static World world;
    FuzzReader body(data + 1, size - 1);
    if (data[0] < 8) {
        // A login from a new connection while one is attached: always refused.
        Probe fresh(&world.ui);
        bool kept = false;
        try {
            kept = fresh.handleLogin(ControllerOpcodes::GUI_LOGIN, body.get());
        } catch (zq_err&) {
        }
        fuzzCheck(!kept);
        fresh.checkEvents();
        fuzzCheck(world.ui.getLoginGate().pendingCount() == 0);
    } else {
        // Opcodes around and inside the request range.
        int opcode = 96 + (data[0] - 8) % 140;
        try {
            world.attached->handlePacket(opcode, body.get());
        } catch (zq_err&) {
            // The connection layer ends the connection.
        }
    }
    fuzzCheck(body.position() <= static_cast<int64_t>(size - 1));
    world.attached->checkEvents();
    while (g_messageQ.pending() > 0) g_messageQ.run(0);
    return 0;
}
