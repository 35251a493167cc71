#include "download/http/HttpSource.h"

#include <cstdio>
#include <cstring>
#include <vector>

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
    addressUsable = splitAddress();
    pause();
}

HttpSource::~HttpSource() {
    closeSocket();
    if (attempt) attempt->abandon();
}

bool HttpSource::splitAddress() {
    zq_str scheme;
    int p = DEFAULT_PORT;
    if (!zq_split_url(sourceText.c_str(), scheme, host, path, fileName, p)) return false;
    if (p <= 0 || p > 65535 || host.is_empty() || path.is_empty()) return false;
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
    if (rangeEnd == 0 || position >= rangeEnd) return;
    for (uint32_t crumb = rangeStart / CRUMB_SIZE; crumb <= (rangeEnd - 1) / CRUMB_SIZE; crumb++)
        download->refreshCrumb(crumb);
}

void HttpSource::withdrawAvailability() {
    if (!availabilityAdded) return;
    availabilityAdded = false;
    uint32_t crumbs = download->getCrumbCount();
    std::vector<unsigned char> all((crumbs + 7) / 8 + 1, 0xFF);
    download->changeWeight(all.data(), -1);
}

double HttpSource::getSpeed() {
    double sum = 0.0;
    for (double s : samples) sum += s;
    return sum / RATE_SAMPLES;
}

void HttpSource::getRequests(uint32_t starts[3], uint32_t ends[3]) {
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
    silentMs = silentCount = 0;
    headLength = 0;
    state = IDLE;
}

void HttpSource::cancel() {
    if (!socket) return;
    closeSocket();
    state = IDLE;
    status = SS_UNASKED;
}

bool HttpSource::tick(int elapsed) {
    switch (state) {
    case FAILED:
        giveBackRange();
        rangeStart = rangeEnd = 0;
        status = SS_BAD_SOURCE;
        withdrawAvailability();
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
        if (silentTooLong(elapsed)) break;
        if (state == HEAD)
            readHead();
        else
            readBody();
        break;
    case IDLE:
        status = SS_UNASKED;
        break;
    case BUSY_WAITING:
        busyWaited += elapsed;
        if (busyWaited >= busyTarget) state = START;
        break;
    }
    sample(elapsed);
    return true;
}

bool HttpSource::silentTooLong(int elapsed) {
    if (elapsed > 0) silentMs += elapsed;
    if (silentMs <= SILENCE_LIMIT) return false;
    silentMs = 0;
    closeSocket();
    // The rest of the range is fetched by whoever asks next.
    giveBackRange();
    rangeStart = rangeEnd = 0;
    position = 0;
    silentCount++;
    state = silentCount > MAX_SILENT ? FAILED : START;
    return true;
}

void HttpSource::sample(int elapsed) {
    if (elapsed > 0) sampleMs += elapsed;
    if (sampleMs <= SAMPLE_PERIOD) return;
    samples[sampleIndex] = static_cast<double>(sampleBytes / sampleMs);
    sampleIndex = (sampleIndex + 1) % RATE_SAMPLES;
    sampleMs = 0;
    sampleBytes = 0;
}

void HttpSource::startConnection() {
    closeSocket();
    if (attempt) attempt->abandon();
    attempt.reset();
    overrun = false;
    if (!addressUsable) {
        state = FAILED;
        return;
    }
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
    if (zq_socket* connected = attempt->take()) {
        socket = connected;
        attempt.reset();
        state = SEND;
    } else if (attempt->hasFailed()) {
        attempt.reset();
        state = FAILED;
    }
}

int HttpSource::pollSocket(int flags) {
    if (!socket) {
        state = START;
        return 0;
    }
    int ready = socket->ready(flags | ZQ_ERROR, 0, nullptr);
    if ((ready & ZQ_ERROR) && !(ready & ZQ_READABLE)) {
        state = FAILED;
        return 0;
    }
    return ready & flags;
}

bool HttpSource::sendRequest() {
    if (!pollSocket(ZQ_WRITABLE)) return true;
    if (rangeEnd == 0 || position >= rangeEnd) {
        uint32_t start = 0, end = 0;
        if (!download->pickChunkRange(start, end) || end <= start) return false;
        rangeStart = start;
        rangeEnd = end;
    }
    int length = std::snprintf(buffer, sizeof buffer,
                               "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\nRange: bytes=%u-%u\r\n\r\n",
                               path.c_str(), host.c_str(), rangeStart, rangeEnd - 1);
    // A request that does not fit (a path from a redirect can be long) is not sent cut.
    if (length < 0 || length >= BUFFER_SIZE) {
        state = FAILED;
        return true;
    }
    position = rangeStart;
    headLength = 0;
    int written = socket->write(buffer, length);
    if (written == length) {
        state = HEAD;
        status = SS_ON_QUEUE;
        silentMs = 0;
    } else {
        state = FAILED;
    }
    return true;
}

void HttpSource::readHead() {
    if (!pollSocket(ZQ_READABLE)) return;
    // The head is gathered across reads in the one buffer; it must fit.
    int n = socket->read(buffer + headLength, BUFFER_SIZE - headLength);
    status = SS_TRANSFERRING;
    if (n < 0) {
        state = START;
        return;
    }
    if (n == 0) return;
    silentMs = 0;
    sampleBytes += n;
    headLength += n;
    buffer[headLength] = 0;

    HttpResponseHead head;
    switch (head.parse(buffer, static_cast<size_t>(headLength))) {
    case HttpResponseHead::INCOMPLETE:
        if (headLength >= BUFFER_SIZE) state = FAILED;
        return;
    case HttpResponseHead::BAD:
        state = FAILED;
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
            state = FAILED;
            return;
        }
        if (code == 200) {
            uint32_t size = download->getSize();
            if (size >= WHOLE_FILE_LIMIT || size == 0) {
                state = FAILED;
                return;
            }
            rangeStart = 0;
            rangeEnd = size;
            position = 0;
        } else if (head.hasContentRange &&
                   (!head.contentRangeValid || head.rangeFirst != rangeStart || head.rangeLast != rangeEnd - 1)) {
            state = FAILED;
            return;
        }
        if (head.hasContentLength) {
            if (!head.contentLengthValid || head.contentLength != rangeEnd - rangeStart) {
                state = FAILED;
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
        state = BODY;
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
    state = FAILED;
}

void HttpSource::takeRedirect(const HttpResponseHead& head) {
    const std::string& location = head.location;
    if (location.compare(0, 7, "http://") == 0 && redirects < MAX_REDIRECTS) {
        sourceText = location.c_str();
        redirects++;
        addressUsable = splitAddress();
        state = addressUsable ? START : FAILED;
        return;
    }
    if (!location.empty() && location[0] == '/') {
        path = location.c_str();
        redirects++;
        // The same connection serves the next request only when nothing of this
        // answer is left to read on it.
        bool drained = head.hasContentLength && head.contentLengthValid && head.contentLength == 0 &&
                       static_cast<int>(head.headLength) == headLength && !head.close;
        state = drained ? SEND : START;
        return;
    }
    state = FAILED;
}

void HttpSource::takeBusy() {
    if (busyCount >= MAX_BUSY) {
        busyWaited = busyTarget = busyCount = 0;
        state = FAILED;
        return;
    }
    busyWaited = 0;
    busyTarget = BUSY_WAIT + BUSY_STEP * busyCount + zq_random(BUSY_SPREAD);
    busyCount++;
    state = BUSY_WAITING;
    status = SS_ON_QUEUE;
}

void HttpSource::takeBody(const char* bytes, int count) {
    if (count <= 0) return;
    uint32_t room = rangeEnd > position ? rangeEnd - position : 0;
    uint32_t take = static_cast<uint32_t>(count) < room ? static_cast<uint32_t>(count) : room;
    if (take < static_cast<uint32_t>(count)) overrun = true;
    if (take == 0) return;
    download->writeData(bytes, position, position + take);
    position += take;
    if (position > writtenEnd) writtenEnd = position;
}

void HttpSource::checkRangeDone() {
    if (state != BODY || position < rangeEnd) return;
    state = closeFlag || overrun ? START : SEND;
}

void HttpSource::readBody() {
    busyWaited = busyTarget = busyCount = 0;
    redirects = 0;
    if (!pollSocket(ZQ_READABLE)) return;
    int n = socket->read(buffer, BUFFER_SIZE);
    status = SS_TRANSFERRING;
    if (n < 0) {
        state = START;
        return;
    }
    if (n == 0) return;
    silentMs = 0;
    silentCount = 0;
    sampleBytes += n;
    takeBody(buffer, n);
    checkRangeDone();
}
