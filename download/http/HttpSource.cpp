/*
 * Fetches ranges of one file from a web server, as a state machine that moves one step per tick.
 * The usual way is IDLE, START, CONNECTING, SEND, HEAD and BODY, then SEND again on the same
 * connection or START for a new one. Stalls and 503 answers wait in BUSY_WAITING, and FAILED makes
 * the next tick return false. Ranges come from the download's pickChunkRange and their bytes go to
 * writeData; a range given up midway is handed back for others to fetch. One buffer serves
 * request, head and body in turn.
 */
#include "download/http/HttpSource.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/output/UIGateway.h"
#include "common/text/TextUtil.h"
#include "download/DownloadInterface.h"
#include "download/sources/FileSourceState.h"
#include "download/http/HttpSocketConnectThread.h"
#include "zqmin/net/zq_socket.h"
#include "zqmin/net/zq_url.h"
#include "zqmin/threads/linux/zq_threads.h"

HttpSource::HttpSource(DownloadInterface* d, const char* text) : download(d) {
    if (!d || !text) throw "dli or URL not defined";
    sourceText = text;
    for (double& s : samples) s = 0.0;
    buffer[0] = 0;
    // An unusable address does not stop construction; startConnection reports it once the source
    // is started.
    addressUsable = splitAddress();
    pause();
}

HttpSource::~HttpSource() {
    closeSocket();
    // The connect thread shares the attempt and may outlive the source. Abandoning ends its wait
    // and makes it delete a socket that comes too late.
    if (attempt) attempt->abandon();
}

bool HttpSource::splitAddress() {
    zq_str scheme;
    int p = DEFAULT_PORT;
    if (!zq_split_url(sourceText.c_str(), scheme, host, path, fileName, p)) return false;
    if (p <= 0 || p > 65535 || host.is_empty() || path.is_empty()) return false;
    // The port changes only when every part is usable.
    port = p;
    return true;
}

void HttpSource::closeSocket() {
    if (!socket) return;
    socket->close();
    delete socket;
    socket = nullptr;
}

void HttpSource::giveBackRange() {
    // A rangeEnd of 0 means no range is held, and a position at the end means it was fetched
    // whole.
    if (rangeEnd == 0 || position >= rangeEnd) return;
    // Crumbs already written are handed back too, as the loop starts at rangeStart. The end is
    // exclusive, hence the minus one: with crumbs of 100 bytes, the range 100 to 300 covers crumbs
    // 1 and 2, not 3.
    for (uint32_t crumb = rangeStart / CRUMB_SIZE; crumb <= (rangeEnd - 1) / CRUMB_SIZE; crumb++)
        download->refreshCrumb(crumb);
}

void HttpSource::withdrawAvailability() {
    // The flag pairs this with the one increase made in answer, so the weight is never taken off
    // twice.
    if (!availabilityAdded) return;
    availabilityAdded = false;
    uint32_t crumbs = download->getCrumbCount();
    // One bit per crumb, rounded up, and a byte to spare: 10 crumbs give 3 bytes.
    std::vector<unsigned char> all((crumbs + 7) / 8 + 1, 0xFF);
    download->changeWeight(all.data(), -1);
}

double HttpSource::getSpeed() {
    double sum = 0.0;
    for (double s : samples) sum += s;
    // Slots not filled yet count as zero, so the figure climbs slowly after a start.
    return sum / RATE_SAMPLES;
}

void HttpSource::getRequests(uint32_t starts[3], uint32_t ends[3]) {
    // A web source has one request at a time; the other two slots stay empty as 0 to 0.
    for (int i = 0; i < 3; i++) starts[i] = ends[i] = 0;
    starts[0] = rangeStart;
    ends[0] = rangeEnd;
}

bool HttpSource::tryConnect() {
    if (state != IDLE) return false;
    state = START;
    return true;
}

void HttpSource::pause() {
    closeSocket();
    if (attempt) {
        attempt->abandon();
        attempt.reset();
    }
    // Must run before position and the range are cleared below, since it reads them. The
    // availability flag is left alone: a paused source still counts in the crumb weights.
    giveBackRange();
    closeFlag = false;
    overrun = false;
    redirects = 0;
    position = 0;
    writtenEnd = 0;
    rangeStart = rangeEnd = 0;
    status = SS_UNASKED;
    for (double& s : samples) s = 0.0;
    sampleIndex = sampleMs = sampleBytes = 0;
    busyWaited = busyTarget = busyCount = 0;
    silentMs = windowMs = windowBytes = stallCount = 0;
    headLength = 0;
    state = IDLE;
}

// Unlike pause this keeps the range, so after the next tryConnect the same range is asked for
// again. Without a socket, as during a connect, it does nothing.
void HttpSource::cancel() {
    if (!socket) return;
    closeSocket();
    state = IDLE;
    status = SS_UNASKED;
}

bool HttpSource::tick(int elapsed) {
    switch (state) {
    case FAILED:
        // fail only sets the state; the cleaning up happens here, one tick later. The range goes
        // back before its bounds are zeroed.
        giveBackRange();
        rangeStart = rangeEnd = 0;
        status = SS_BAD_SOURCE;
        withdrawAvailability();
        if (g_uiGateway)
            g_uiGateway->printLine("HTTP source %s given up: %s", shown(sourceText.c_str()).c_str(),
                                   failure.is_empty() ? "it failed" : failure.c_str());
        return false;
    case START:
        startConnection();
        break;
    case CONNECTING:
        pollConnection();
        break;
    case SEND:
        if (!sendRequest()) {
            // Nothing left to fetch: the source leaves the counts as it goes.
            withdrawAvailability();
            return false;
        }
        break;
    case HEAD:
    case BODY:
        // Bytes that came while the tick was late count before the time does.
        if (state == HEAD)
            readHead();
        else
            readBody();
        // The state is tested again because the read may have finished the range or failed, and
        // then no stall may be counted.
        if (state == HEAD || state == BODY) stalled(elapsed);
        break;
    case IDLE:
        status = SS_UNASKED;
        break;
    case BUSY_WAITING:
        // After a "503" answer or a stall alike.
        busyWaited += elapsed;
        if (busyWaited >= busyTarget) state = START;
        break;
    }
    sample(elapsed);
    return true;
}

// Two limits apply: complete silence, and too few bytes within one window. The second catches a
// server that trickles just enough to keep resetting the first.
bool HttpSource::stalled(int elapsed) {
    if (elapsed > 0) {
        silentMs += elapsed;
        windowMs += elapsed;
    }
    zq_str cause;
    if (silentMs >= SILENCE_LIMIT) {
        cause.format("no data for %d s", SILENCE_LIMIT / 1000);
    } else if (windowMs >= SLOW_WINDOW && windowBytes < SLOW_MIN_BYTES) {
        cause.format("too slow (%d bytes in %d s)", windowBytes, SLOW_WINDOW / 1000);
    } else {
        // The window brought enough bytes, so a new one starts. The silence clock is reset only by
        // data or a new request.
        if (windowMs >= SLOW_WINDOW) windowMs = windowBytes = 0;
        return false;
    }
    closeSocket();
    // The rest of the range is fetched by whoever asks next.
    giveBackRange();
    // An empty range makes sendRequest pick a new one after the wait.
    rangeStart = rangeEnd = 0;
    position = 0;
    silentMs = windowMs = windowBytes = 0;
    // Only a completed range or a pause resets this count, so a few bytes between two stalls do
    // not help the server.
    stallCount++;
    if (stallCount > MAX_STALLS) {
        fail("%s, %d times in a row", cause.c_str(), stallCount);
        return true;
    }
    if (g_uiGateway)
        g_uiGateway->printLine("HTTP source %s: %s; asked again in %d s", shown(sourceText.c_str()).c_str(),
                               cause.c_str(), STALL_WAIT / 1000);
    // Shares the wait of the 503 answers but leaves busyCount alone, so stalls don't use up that
    // allowance.
    busyWaited = 0;
    busyTarget = STALL_WAIT;
    status = SS_ON_QUEUE;
    state = BUSY_WAITING;
    return true;
}

void HttpSource::noteBytes(int count) {
    silentMs = 0;
    windowBytes += count;
    sampleBytes += count;
}

// Only records the reason and the state. Callers must return without setting another state, or the
// failure is lost.
void HttpSource::fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    failure.vformat(format, args);
    va_end(args);
    state = FAILED;
}

zq_str HttpSource::shown(const char* text) {
    zq_str cut(text ? text : "");
    // Addresses may come from a server's redirect, so they are shortened and passed through
    // consoleText before they are printed.
    cut.truncate(static_cast<int>(wholeCharactersWithin(cut.c_str(), SHOWN_TEXT_MAX)));
    return consoleText(cut.c_str());
}

void HttpSource::sample(int elapsed) {
    if (elapsed > 0) sampleMs += elapsed;
    if (sampleMs <= SAMPLE_PERIOD) return;
    // Bytes per millisecond, stored in a ring where the newest sample replaces the oldest.
    samples[sampleIndex] = static_cast<double>(sampleBytes / sampleMs);
    sampleIndex = (sampleIndex + 1) % RATE_SAMPLES;
    sampleMs = 0;
    sampleBytes = 0;
}

// The range is kept, so a connection lost midway leads to a new request for the same bytes.
void HttpSource::startConnection() {
    closeSocket();
    if (attempt) attempt->abandon();
    attempt.reset();
    overrun = false;
    if (!addressUsable) {
        fail("its address is not one it can use");
        return;
    }
    // Must exist before the thread is made, as its constructor copies this pointer.
    attempt = std::make_shared<HttpConnectAttempt>();
    startConnectThread();
    status = SS_WAIT_CONNECTION;
    state = CONNECTING;
}

void HttpSource::startConnectThread() {
    // The thread deletes itself when it ends.
    (new HttpSocketConnectThread(this))->start();
}

void HttpSource::pollConnection() {
    status = SS_WAIT_CONNECTION;
    if (!attempt) {
        state = START;
        return;
    }
    // The socket belongs to the source from here on, and closeSocket deletes it.
    if (zq_socket* connected = attempt->take()) {
        socket = connected;
        attempt.reset();
        state = SEND;
    } else if (attempt->hasFailed()) {
        attempt.reset();
        // Final at once, because the thread has already made all its tries.
        fail("can't connect to %s:%d", shown(host.c_str()).c_str(), port);
    }
}

// A result of 0 means either not ready or that the state has just changed to START or FAILED.
// Callers return at once in both cases.
int HttpSource::pollSocket(int flags) {
    if (!socket) {
        state = START;
        return 0;
    }
    int ready = socket->ready(flags | ZQ_ERROR, 0, nullptr);
    // An error with data still to read is not a failure yet, so that bytes which came before the
    // break are not lost.
    if ((ready & ZQ_ERROR) && !(ready & ZQ_READABLE)) {
        fail("the connection failed");
        return 0;
    }
    return ready & flags;
}

bool HttpSource::sendRequest() {
    if (!pollSocket(ZQ_WRITABLE)) return true;
    // A range left unfinished is asked for again before a new one is picked.
    if (rangeEnd == 0 || position >= rangeEnd) {
        uint32_t start = 0, end = 0;
        if (!download->pickChunkRange(start, end) || end <= start) return false;
        rangeStart = start;
        rangeEnd = end;
    }
    // HTTP ranges include their last byte: start 1000 and end 2000 are sent as 1000-1999.
    int length = std::snprintf(buffer, sizeof buffer,
                               "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\nRange: bytes=%u-%u\r\n\r\n",
                               path.c_str(), host.c_str(), rangeStart, rangeEnd - 1);
    // A request that does not fit (a path from a redirect can be long) is not sent cut.
    if (length < 0 || length >= BUFFER_SIZE) {
        fail("its request is longer than %d bytes", BUFFER_SIZE);
        return true;
    }
    // A repeated range is fetched from its first byte, whatever had arrived before.
    position = rangeStart;
    headLength = 0;
    int written = socket->write(buffer, length);
    // A partly written request is not continued; it fails the source.
    if (written == length) {
        state = HEAD;
        status = SS_ON_QUEUE;
        // The stall clocks start with the request, so the time spent connecting does not count.
        silentMs = windowMs = windowBytes = 0;
    } else {
        fail("its request could not be sent whole");
    }
    return true;
}

void HttpSource::readHead() {
    if (!pollSocket(ZQ_READABLE)) return;
    // The head is gathered across reads in the one buffer; it must fit.
    int n = socket->read(buffer + headLength, BUFFER_SIZE - headLength);
    status = SS_TRANSFERRING;
    // A broken read reconnects instead of failing; the range is still held.
    if (n < 0) {
        state = START;
        return;
    }
    if (n == 0) return;
    noteBytes(n);
    headLength += n;
    // headLength can reach BUFFER_SIZE, so the buffer needs one more byte for this zero.
    buffer[headLength] = 0;

    HttpResponseHead head;
    switch (head.parse(buffer, static_cast<size_t>(headLength))) {
    case HttpResponseHead::INCOMPLETE:
        // With the buffer full there is no room for another read, so the head could never be
        // completed.
        if (headLength >= BUFFER_SIZE) fail("the head of its answer is longer than %d bytes", BUFFER_SIZE);
        return;
    case HttpResponseHead::BAD:
        fail("its answer is not HTTP");
        return;
    case HttpResponseHead::COMPLETE:
        answer(head);
        return;
    }
}

void HttpSource::answer(const HttpResponseHead& head) {
    int code = head.code;
    if (code == 200 || code == 206) {
        if (head.encodedBody) {
            fail("its answer has a transfer encoding");
            return;
        }
        // A 200 means the server ignored the Range line and sends from byte 0. The range is
        // widened to match: asked for 1000-1999 of a 5000-byte file, the source now expects 0 to
        // 5000.
        if (code == 200) {
            uint32_t size = download->getSize();
            if (size >= WHOLE_FILE_LIMIT || size == 0) {
                fail("it answers with the whole file (200), and the file is too large for that");
                return;
            }
            rangeStart = 0;
            rangeEnd = size;
            position = 0;
        } else if (head.hasContentRange &&
                   (!head.contentRangeValid || head.rangeFirst != rangeStart || head.rangeLast != rangeEnd - 1)) {
            fail("its answer is for another range than the one asked for");
            return;
        }
        // A 206 without Content-Range is taken to be the range asked for. Without Content-Length
        // the body is still read, but the server is not counted in the weights.
        if (head.hasContentLength) {
            if (!head.contentLengthValid || head.contentLength != rangeEnd - rangeStart) {
                fail("the length of its answer is not the range's");
                return;
            }
            if (!availabilityAdded) {
                // The server has the whole file: every crumb counts one more.
                uint32_t crumbs = download->getCrumbCount();
                std::vector<unsigned char> all((crumbs + 7) / 8 + 1, 0xFF);
                download->changeWeight(all.data(), 1);
                availabilityAdded = true;
            }
        }
        if (head.close) closeFlag = true;
        // An answer with data ends a run of redirects and "503" answers.
        busyWaited = busyTarget = busyCount = 0;
        redirects = 0;
        // Set before the calls below, because checkRangeDone acts only in BODY.
        state = BODY;
        // The last read may have brought body bytes along: of 1000 bytes with a head of 300, the
        // other 700 are data.
        takeBody(buffer + head.headLength, headLength - static_cast<int>(head.headLength));
        checkRangeDone();
        return;
    }
    if (code >= 300 && code <= 399) {
        takeRedirect(head);
        return;
    }
    if (code == 503) {
        takeBusy();
        return;
    }
    fail("it answered with status %d", code);
}

void HttpSource::takeRedirect(const HttpResponseHead& head) {
    const std::string& location = head.location;
    bool absolute = location.compare(0, 7, "http://") == 0;
    bool onServer = !location.empty() && location[0] == '/';
    if (!absolute && !onServer) {
        fail("it redirects to an address it can't follow");
        return;
    }
    // Every redirect counts, to a path on the same server too: a server that
    // sends the source round in circles would otherwise hold it for ever.
    if (redirects >= MAX_REDIRECTS) {
        fail("it redirected more than %d times in a row", MAX_REDIRECTS);
        return;
    }
    // position is still at rangeStart, so the next request asks the new address for the same
    // range.
    redirects++;
    if (absolute) {
        // Replaces the original address for good: later reconnects go straight to the new one.
        sourceText = location.c_str();
        addressUsable = splitAddress();
        if (addressUsable) state = START;
        else fail("it redirects to an address it can't follow");
        return;
    }
    path = location.c_str();
    // The same connection serves the next request only when nothing of this
    // answer is left to read on it.
    bool drained = head.hasContentLength && head.contentLengthValid && head.contentLength == 0 &&
                   static_cast<int>(head.headLength) == headLength && !head.close;
    state = drained ? SEND : START;
}

void HttpSource::takeBusy() {
    // MAX_BUSY waits are granted and the next 503 fails, hence the plus one in the message.
    if (busyCount >= MAX_BUSY) {
        busyWaited = busyTarget = busyCount = 0;
        fail("it was busy (503) %d times in a row", MAX_BUSY + 1);
        return;
    }
    busyWaited = 0;
    // Each wait in a row is BUSY_STEP longer than the last, and the random part keeps sources from
    // all coming back at the same moment.
    busyTarget = BUSY_WAIT + BUSY_STEP * busyCount + zq_random(BUSY_SPREAD);
    busyCount++;
    state = BUSY_WAITING;
    status = SS_ON_QUEUE;
}

void HttpSource::takeBody(const char* bytes, int count) {
    if (count <= 0) return;
    uint32_t room = rangeEnd > position ? rangeEnd - position : 0;
    // Never writes past the range: with position 900, end 1000 and 300 bytes at hand, 100 are
    // written and 200 dropped.
    uint32_t take = static_cast<uint32_t>(count) < room ? static_cast<uint32_t>(count) : room;
    // Surplus bytes mean the stream no longer lines up with the requests, so checkRangeDone will
    // ask for a new connection.
    if (take < static_cast<uint32_t>(count)) overrun = true;
    if (take == 0) return;
    download->writeData(bytes, position, position + take);
    position += take;
    if (position > writtenEnd) writtenEnd = position;
}

void HttpSource::checkRangeDone() {
    if (state != BODY || position < rangeEnd) return;
    stallCount = 0;
    // Reusing the connection is possible only if the server keeps it open and sent nothing beyond
    // the range.
    state = closeFlag || overrun ? START : SEND;
}

void HttpSource::readBody() {
    busyWaited = busyTarget = busyCount = 0;
    redirects = 0;
    if (!pollSocket(ZQ_READABLE)) return;
    int n = socket->read(buffer, BUFFER_SIZE);
    status = SS_TRANSFERRING;
    // Reconnects with the range still held; sendRequest then starts it over from rangeStart.
    if (n < 0) {
        state = START;
        return;
    }
    if (n == 0) return;
    noteBytes(n);
    takeBody(buffer, n);
    checkRangeDone();
}
