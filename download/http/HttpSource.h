#pragma once
#include <cstdint>
#include <memory>

#include "download/sources/OtherSourceInterface.h"
#include "zqmin/net/HttpResponseHead.h"
#include "zqmin/string/zq_str.h"

class DownloadInterface;
class HttpConnectAttempt;
class zq_socket;

// A web server that has the whole file, reached by an "http://" address. It asks
// the download for one byte range after another and fetches each with an
// HTTP/1.1 GET carrying a Range header on a kept-alive connection, follows
// redirects, waits after "503" answers and gives up on other failures. Its
// connection is made by an HttpSocketConnectThread; everything else runs on the
// core thread within the download's tick.
class HttpSource : public OtherSourceInterface {
public:
    static constexpr int DEFAULT_PORT = 80;
    static constexpr int BUFFER_SIZE = 10240;
    static constexpr uint32_t CRUMB_SIZE = 486400;
    // A "200" answer (the whole file instead of the range) is taken only for files
    // below this size.
    static constexpr uint32_t WHOLE_FILE_LIMIT = 9728000;
    // Redirects in a row, absolute or to a path on the same server; the next one
    // ends the source.
    static constexpr int MAX_REDIRECTS = 10;
    // "503" answers in a row that are waited out; the next one ends the source.
    static constexpr int MAX_BUSY = 3;
    static constexpr int BUSY_WAIT = 60000;
    static constexpr int BUSY_STEP = 5000;
    static constexpr int BUSY_SPREAD = 59000;
    // A server that sends nothing for SILENCE_LIMIT ms after a request (or in
    // the middle of an answer), or fewer than SLOW_MIN_BYTES in a SLOW_WINDOW of
    // it, holds its range for nothing: the range goes back to the download, the
    // connection is closed and the source asks again after STALL_WAIT ms. Past
    // MAX_STALLS such stalls in a row (a range fetched whole ends the row) the
    // source is given up.
    static constexpr int SILENCE_LIMIT = 30000;
    static constexpr int SLOW_WINDOW = 30000;
    // One byte per millisecond: the smallest rate the source's speed shows.
    static constexpr int SLOW_MIN_BYTES = 30000;
    static constexpr int STALL_WAIT = 60000;
    static constexpr int MAX_STALLS = 3;
    // The longest address or host name a line about the source shows.
    static constexpr size_t SHOWN_TEXT_MAX = 200;
    static constexpr int RATE_SAMPLES = 8;
    static constexpr int SAMPLE_PERIOD = 1000;

    enum State {
        FAILED = 0,
        START = 1,
        CONNECTING = 2,
        SEND = 3,
        HEAD = 4,
        BODY = 5,
        IDLE = 6,
        BUSY_WAITING = 7,
    };

    // Throws a plain text when the download or the text is missing.
    HttpSource(DownloadInterface* download, const char* text);
    ~HttpSource() override;
    HttpSource(const HttpSource&) = delete;
    HttpSource& operator=(const HttpSource&) = delete;

    double getSpeed() override;
    int getStatus() override { return status; }
    void getRequests(uint32_t starts[3], uint32_t ends[3]) override;
    bool tryConnect() override;
    void pause() override;
    void cancel() override;
    const char* getUserName() override { return sourceText.c_str(); }
    const char* getFileName() override { return fileName.c_str(); }
    bool tick(int elapsed) override;

    // For the connect thread (read when it is made, on the core thread).
    std::shared_ptr<HttpConnectAttempt> getConnectAttempt() { return attempt; }
    const char* getHost() const { return host.c_str(); }
    int getPort() const { return port; }

    int getState() const { return state; }
    const char* getPath() const { return path.c_str(); }
    uint32_t getPosition() const { return position; }
    int getRedirectCount() const { return redirects; }
    int getBusyCount() const { return busyCount; }
    int getBusyTarget() const { return busyTarget; }
    int getStallCount() const { return stallCount; }

protected:
    // Starts the connect thread of the current attempt; tests may connect otherwise.
    virtual void startConnectThread();

private:
    // Takes the parts of the source text; false when it is no usable address.
    bool splitAddress();
    void closeSocket();
    void giveBackRange();
    void withdrawAvailability();
    void startConnection();
    void pollConnection();
    // False when the download has no range left.
    bool sendRequest();
    void readHead();
    void readBody();
    void answer(const HttpResponseHead& head);
    void takeRedirect(const HttpResponseHead& head);
    void takeBusy();
    // Writes received body bytes at the position, never past the range.
    void takeBody(const char* bytes, int count);
    // After each body step: the next range, on this connection or a new one.
    void checkRangeDone();
    // A socket without an error; false moves to the given state.
    int pollSocket(int flags);
    void sample(int elapsed);
    // Counts the time an answer is awaited against the bytes it brought; true
    // when the source stalled (it then waits to ask again, or has failed).
    bool stalled(int elapsed);
    // Bytes of an answer arrived (head or body).
    void noteBytes(int count);
    // The source fails for the cause, told in one line when it ends.
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A text from outside as a line may show it: masked and cut.
    static zq_str shown(const char* text);

    DownloadInterface* download;
    zq_str sourceText;
    zq_str path;
    zq_str host;
    zq_str fileName;
    int port = DEFAULT_PORT;
    bool addressUsable = false;
    zq_socket* socket = nullptr;
    std::shared_ptr<HttpConnectAttempt> attempt;
    char buffer[BUFFER_SIZE + 1];
    // Bytes of the response head gathered so far.
    int headLength = 0;
    double samples[RATE_SAMPLES];
    int sampleIndex = 0;
    int sampleMs = 0;
    int sampleBytes = 0;
    uint32_t position = 0;
    uint32_t writtenEnd = 0;
    uint32_t rangeStart = 0;
    uint32_t rangeEnd = 0;
    int status = 0;
    bool closeFlag = false;
    // The server sent more than the range: the connection is out of step.
    bool overrun = false;
    int redirects = 0;
    bool availabilityAdded = false;
    int busyWaited = 0;
    int busyTarget = 0;
    int busyCount = 0;
    // Milliseconds without a byte from the server while an answer is awaited;
    // the current window of the answer's rate and its bytes; stalls in a row.
    int silentMs = 0;
    int windowMs = 0;
    int windowBytes = 0;
    int stallCount = 0;
    // Why the source failed, for its last line.
    zq_str failure;
    int state = IDLE;
};
