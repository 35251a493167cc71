#pragma once
#include <cstdint>
#include <vector>

#include "net/TCPConnection.h"

class Download;
class Search;
class TarnTCPUI;
class TCPPacket;
class UIStatusTask;
class UploadSlot;

// The connection of a remote controller, accepted on the controller door. Its
// first packet must be the login; once the login is valid and no other
// controller is attached, it is the attached controller of the user interface:
// its requests drive the client (command lines, searches, downloads, queries)
// and it receives the events the user interface turns into packets, plus the
// status streams it switches on. Its traffic is never throttled.
//
// Core thread, except the senders the user interface calls while printing,
// which may run on any thread (sending only queues a packet).
class GUIController : public TCPConnection {
public:
    static constexpr int STATUS_INTERVAL = 3000;
    // The value the byte budgets are given while the controller is served.
    static constexpr int64_t UNTHROTTLED = 268435455;
    // The build date the options carry, and the value it gives.
    static constexpr const char* BUILD_DATE = "Aug 14 2003";
    // Before login: the largest first packet taken, and how long a connection
    // may take to send it.
    static constexpr uint32_t MAX_LOGIN_PACKET_BYTES = 4096;
    static constexpr int64_t LOGIN_TIME_LIMIT_MS = 10000;

    // ui may be null (tests): the controller then never attaches.
    GUIController(zq_socket* socket, TarnTCPUI* ui);
    ~GUIController() override;

    // One service step with both byte budgets lifted; its traffic is then taken
    // out of the rate windows. Before login only MAX_LOGIN_PACKET_BYTES are
    // read, and a connection without a login after LOGIN_TIME_LIMIT_MS leaves.
    bool process();
    bool doTask() override { return process(); }
    // Also ends a connection that did not log in within LOGIN_TIME_LIMIT_MS.
    void clock(int elapsed) override;
    bool processFirstPacket(int opcode, zq_file* packet) override { return handleLogin(opcode, packet); }
    bool processPacket(int opcode, zq_file* packet) override { return handlePacket(opcode, packet); }

    // The first packet: true when it is a valid login and the controller attached.
    virtual bool handleLogin(int opcode, zq_file* packet);
    // A request of the attached controller; false ends the connection (a body
    // too short for its request).
    virtual bool handlePacket(int opcode, zq_file* packet);

    void sendOptions();
    void sendWelcome();
    void sendDownload(Download* download);
    void sendUploadSlot(UploadSlot* slot);
    void sendServerConnected(const char* name);
    void sendSharedFiles();
    void sendSharedDirs();
    void sendPartMap(Download* download);
    void sendStats();
    // The streams switched on; called by the status task.
    virtual void sendStatus();
    void sendText(const char* text);

    bool uploadStreamOn() const { return uploadStream != 0; }
    bool downloadStreamOn() const { return downloadStream != 0; }
    UIStatusTask* getStatusTask() { return statusTask; }
    Search* getSearch() { return search; }

    // The value of a build date text "Mon d yyyy": ((year - 2000) << 16) |
    // (month << 8) | day, 0 when the text does not read as a date of this century.
    static uint32_t buildDateValue(const char* text);
    // The part map's runs of equal crumb weight, {u32 start, u32 end, u16 weight}
    // each, the last ending at the file size; returns the number written.
    static uint32_t writePartMapRuns(zq_file* out, const std::vector<int>& weights, uint32_t fileSize);

protected:
    // Queues an event (null is ignored).
    void send(TCPPacket* packet);
    TarnTCPUI* getUI() { return ui; }
    // A stream was switched on or off.
    void streamsChanged();

private:
    bool postSearch(int messageType, zq_file* packet);
    bool postExtendSearch(int messageType);
    bool downloadRequest(int opcode, zq_file* packet);
    bool setFilePriority(zq_file* packet);
    bool downloadFile(zq_file* packet);
    bool downloadResult(zq_file* packet);
    // A refused login, told on the console unless one was told just now.
    // kind: a LoginGate::Complaint.
    void complain(int kind, const char* key, const char* english);
    // The address the connection comes from (0 when unknown).
    uint32_t peerAddress();
    // One log.txt line for a wrong login and the wait its address now has.
    void logWrongLogin(uint32_t from, int64_t waitMs);

    UIStatusTask* statusTask;
    uint8_t uploadStream;
    uint8_t downloadStream;
    TarnTCPUI* ui;
    Search* search;
    int64_t acceptedAt;
};
