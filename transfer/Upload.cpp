#include "transfer/Upload.h"

#include <algorithm>
#include <cstring>

#include "common/meta/OneByteTags.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "common/output/UIGateway.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerOpcode.h"
#include "transfer/UploadPacket.h"
#include "transfer/UploadPeerLinks.h"
#include "transfer/UploadSlot.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {
uint32_t partOf(uint32_t offset) { return offset / Upload::PART_SIZE; }
}  // namespace

Upload::Upload()
    : slot(nullptr), linkTo(nullptr), prio(PRIORITY_UNSET), dataFile(nullptr), lastStart(0), lastEnd(0), position(0),
      sampleTime(0), sampleIndex(0), bytesAtSample(0), blockSize(FIRST_BLOCK_SIZE), acceptedSize(FIRST_BLOCK_SIZE),
      paused(0), connectionLost(0), bytesSent(0), connection(nullptr), speed(0), sizeLimit(0), drained(false),
      stoppedChains(0), drainedMs(0), quietMs(0), sinceRequestMs(0), requestGapMs(0), logged(false),
      releaseLabel("~Upload") {
    for (int i = 0; i < 3; i++) starts[i] = ends[i] = 0;
    for (int i = 0; i < SENT_KEPT; i++) {
        runStarts[i] = runEnds[i] = 0;
        runStreams[i] = 0;
    }
    for (double& s : samples) s = 0;
}

Upload::Upload(zq_file* file, Peer* peer, const char* label, UploadSlot* owner) : Upload() {
    slot = owner;
    linkTo = owner ? owner->getLinks() : nullptr;
    fileName = label ? label : "";
    dataFile = file;
    connection = peer;
    sizeLimit = file && file->size() > 0 ? static_cast<uint64_t>(file->size()) : 0;
    if (connection) connection->addRef("Upload");
    logged = true;
    // A peer that alternates its requests between files starts and ends an
    // upload with each: these lines are bounded as every repeatable one.
    if (g_uiGateway) g_uiGateway->logRepeatable("Start Upload: %s", fileName.c_str());
}

Upload::~Upload() {
    if (logged && g_uiGateway) g_uiGateway->logRepeatable("End Upload: %s", fileName.c_str());
    if (logged)
        if (UploadPeerLinks* l = links()) l->addSent(fileHash, bytesSent);
    delete dataFile;
    if (connection) connection->release(releaseLabel);
}

UploadPeerLinks* Upload::links() { return linkTo; }

int Upload::draw(int n) { return zq_random(n); }

Peer* Upload::getPeer() {
    zq_mutex_guard guard(lock);
    return connection;
}

bool Upload::isPartner() {
    UploadPeerLinks* l = links();
    return l && connection && l->isPartnerConnection(connection);
}

int Upload::priority() {
    if (prio >= -30000) return prio;
    if (isPartner()) {
        prio = PARTNER_PRIORITY;
    } else {
        prio = 0;
        UploadPeerLinks* l = links();
        if (FileMeta* shared = l ? l->findShared(fileHash) : nullptr)
            prio = static_cast<int>(shared->getSpecialInt(SPECIAL_PRIORITY));
    }
    // A peer whose hello checksum did not verify mostly waits behind the others.
    if (!isVerified() && draw(15) != 0) prio = -1;
    return prio;
}

void Upload::dropPriority() {
    // A drop before the first use applies to the computed value, not to the
    // "not computed" marker.
    priority();
    prio--;
}

bool Upload::addRanges(const uint32_t newStarts[3], const uint32_t newEnds[3]) {
    if (bytesSent > 0 && ends[0] != 0 && partOf(newStarts[0]) != partOf(starts[0]) && !isPartner()) dropPriority();
    int kept = 0;
    for (int i = 0; i < 3; i++) {
        // Nothing past the end of the file is ever read, whatever the peer asks.
        bool sound = newStarts[i] < newEnds[i] && newEnds[i] <= sizeLimit;
        starts[i] = sound ? newStarts[i] : 0;
        ends[i] = sound ? newEnds[i] : 0;
        if (sound) kept++;
    }
    if (kept == 0 && drained) return false;
    for (int i = 0; i < 3; i++) {
        if (starts[i] != lastStart || ends[i] != lastEnd || ends[i] == 0) continue;
        for (int j = i; j < 2; j++) {
            starts[j] = starts[j + 1];
            ends[j] = ends[j + 1];
        }
        starts[2] = ends[2] = 0;
        kept--;
        break;
    }
    // Blocks sent a moment ago may still be on their way when the peer asks
    // again for what it is missing: those are not sent twice. What the peer
    // had already received when it asked is sent again.
    for (int i = 0; i < 3; i++) {
        if (ends[i] == 0 || skipInFlight(starts[i], ends[i])) continue;
        starts[i] = ends[i] = 0;
        kept--;
    }
    // A refused (or repeated) first range must not hide the sound ones after
    // it: they move up in their order. A hole between two sound ones stays
    // where it is.
    while (kept > 0 && ends[0] == 0) {
        for (int j = 0; j < 2; j++) {
            starts[j] = starts[j + 1];
            ends[j] = ends[j + 1];
        }
        starts[2] = ends[2] = 0;
    }
    if (!(starts[0] < position && position < ends[0])) restartAt(starts[0]);
    if (kept <= 0) return true;
    requestGapMs = sinceRequestMs;
    sinceRequestMs = 0;
    drained = false;
    drainedMs = 0;
    quietMs = 0;
    // The chains that stopped at the end of the last ranges start again; the
    // ones still in flight go on by themselves.
    int chains = stoppedChains;
    stoppedChains = 0;
    for (int i = 0; i < chains && !paused; i++)
        if (!sendBlock()) break;
    return true;
}

void Upload::restartAt(uint32_t at) { position = at; }

void Upload::noteQueued(uint32_t from, uint32_t to) {
    // A block that follows the newest run in the file joins it: it is queued
    // later, so it lies further on in the stream as well.
    if (runStarts[0] < runEnds[0] && runEnds[0] == from) {
        runEnds[0] = to;
        return;
    }
    for (int i = SENT_KEPT - 1; i > 0; i--) {
        runStarts[i] = runStarts[i - 1];
        runEnds[i] = runEnds[i - 1];
        runStreams[i] = runStreams[i - 1];
    }
    runStarts[0] = from;
    runEnds[0] = to;
    // Not written yet: it lies after everything written so far.
    runStreams[0] = connection ? connection->getStreamWritten() : 0;
}

SentRanges::Stretches Upload::sentLately() const {
    SentRanges::Stretches out;
    for (int i = 0; i < SENT_KEPT; i++) {
        out.starts[i] = runStarts[i];
        out.ends[i] = runEnds[i];
        out.streams[i] = runStreams[i];
    }
    return out;
}

void Upload::keepSent(const SentRanges::Stretches& sent) {
    for (int i = 0; i < SENT_KEPT; i++) {
        runStarts[i] = sent.starts[i];
        runEnds[i] = sent.ends[i];
        runStreams[i] = sent.streams[i];
    }
}

bool Upload::skipInFlight(uint32_t& start, uint32_t end) {
    if (!connection) return start < end;
    uint64_t acked = connection->streamAcknowledged();
    // Each run may move the start on past its bytes still on their way; a run
    // passed over may cover the new start, so the walk repeats.
    for (int round = 0; round <= SENT_KEPT; round++) {
        for (int i = 0; i < SENT_KEPT; i++) {
            if (runStarts[i] >= runEnds[i]) continue;
            uint64_t behind = acked > runStreams[i] ? acked - runStreams[i] : 0;
            uint64_t from = uint64_t{runStarts[i]} + behind;
            if (from <= start && start < runEnds[i]) start = runEnds[i];
        }
    }
    return start < end;
}

void Upload::rangeDone() {
    if (partOf(starts[0]) != partOf(starts[1]) && !isPartner()) dropPriority();
    lastStart = starts[0];
    lastEnd = ends[0];
    // A request may leave an empty range between two others; the one after
    // it is still sent rather than the upload ending at the hole.
    int shift = ends[1] == 0 && ends[2] != 0 ? 2 : 1;
    for (int i = 0; i < 3; i++) {
        starts[i] = i + shift < 3 ? starts[i + shift] : 0;
        ends[i] = i + shift < 3 ? ends[i + shift] : 0;
    }
    restartAt(starts[0]);
    if (ends[0] == 0) drained = true;
}

bool Upload::sendBlock() {
    if (paused) return true;
    uint32_t left = ends[0] > position ? ends[0] - position : 0;
    if (left == 0 && drained && !connectionLost && connection) {
        if (stoppedChains < BLOCKS_IN_FLIGHT) stoppedChains++;
        return false;
    }
    if (left == 0 || connectionLost || !connection) {
        if (slot) slot->endUpload(this);
        return false;
    }
    uint32_t length = nextBlockLength();
    uint32_t blockEnd = position + length;
    if (sourceChanged()) {
        dropChangedSource();
        return false;
    }

    UploadPacket* packet = new UploadPacket(static_cast<int>(length) + BLOCK_HEADER, this);
    zq_file* out = packet->getStream();
    out->write_8(ICLT_SENDING_PART);
    out->write(fileHash.data, 16);
    out->write_32(position);
    out->write_32(blockEnd);
    if (!fillBuffer(packet->data() + out->tell(), static_cast<int>(length))) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Problem Uploading (%d,%d)\n", position, blockEnd);
        delete packet;
        // A complete file that can't be read as it was hashed is not served
        // any more, and the peer is not left waiting for the rest.
        if (sourceWatched) dropChangedSource();
        else if (slot) slot->endUpload(this);
        return false;
    }
    noteQueued(position, blockEnd);
    position = blockEnd;
    connection->sendPacket(packet);
    // A connection being uploaded to is not closed as idle.
    connection->resetIdleTime();
    if (position >= ends[0]) rangeDone();
    return true;
}

bool Upload::fillBuffer(char* buffer, int length) {
    if (!dataFile) return false;
    int got = 0;
    if (dataFile->seek(position) == static_cast<int64_t>(position)) {
        // A file that shrank or a failing disk gives a short read.
        while (got < length) {
            int n = dataFile->read(buffer + got, length - got);
            if (n <= 0) break;
            got += n;
        }
    }
    if (got == length) return true;
    if (g_uiGateway)
        g_uiGateway->verbosePrint("Not all read: %d + (%d/%d) %s\n", position, got, length, fileName.c_str());
    return false;
}

void Upload::setPaused(int flag) {
    if (flag) {
        paused = 1;
        return;
    }
    if (!paused || !canResume()) return;
    paused = 0;
    if (sendBlock()) sendBlock();
}

bool Upload::waitedTooLong(int elapsed) {
    if (!drained || stoppedChains == 0) return false;
    drainedMs = addCapped(drainedMs, elapsed);
    quietMs = connection && connection->bytesInFlight() > 0 ? 0 : addCapped(quietMs, elapsed);
    int wait = std::clamp(2 * requestGapMs, NEXT_REQUEST_WAIT_MS, MAX_DRAINED_WAIT_MS);
    return quietMs > wait || drainedMs > MAX_DRAINED_WAIT_MS;
}

int Upload::addCapped(int ms, int elapsed) {
    // Nothing past the longest wait is needed.
    return static_cast<int>(std::min<int64_t>(int64_t{ms} + std::max(elapsed, 0), MAX_DRAINED_WAIT_MS + 1));
}

void Upload::measureSpeed(int elapsed) {
    sinceRequestMs = addCapped(sinceRequestMs, elapsed);
    sampleTime += elapsed;
    if (sampleTime <= SAMPLE_MS) return;
    samples[sampleIndex] = static_cast<double>(bytesSent - bytesAtSample) / sampleTime;
    sampleIndex = (sampleIndex + 1) % SAMPLES;
    double sum = 0;
    for (double s : samples) sum += s;
    speed = sum / 8.0;
    sampleTime = 0;
    bytesAtSample = bytesSent;
    double size = (speed / 20.0 + 1) * 512.0;
    blockSize = size >= MAX_BLOCK_SIZE ? MAX_BLOCK_SIZE : static_cast<int>(size);
}

uint32_t Upload::nextBlockLength() const {
    int64_t size = acceptedSize > blockSize ? acceptedSize : blockSize;
    // What the socket took is trusted up to about a second of the measured rate.
    double ceiling = speed * RATE_WINDOW_MS;
    if (speed > 0 && ceiling < size) size = ceiling > blockSize ? static_cast<int64_t>(ceiling) : blockSize;
    if (size > MAX_BLOCK_SIZE) size = MAX_BLOCK_SIZE;
    uint32_t left = ends[0] > position ? ends[0] - position : 0;
    uint32_t partLeft = (partOf(position) + 1) * PART_SIZE - position;
    uint32_t length = static_cast<uint32_t>(size);
    if (length > left) length = left;
    if (length > partLeft) length = partLeft;
    return length;
}

void Upload::noteWrite(int blockBytes, bool whole) {
    // Only a full-size block that left at once says the link could take more;
    // the short tail of a range says nothing.
    if (!whole || blockBytes < acceptedSize) return;
    acceptedSize = acceptedSize >= MAX_BLOCK_SIZE / 2 ? MAX_BLOCK_SIZE : acceptedSize * 2;
}

bool Upload::connectionGone(Peer* peer) {
    if (!peer || peer != connection) return false;
    zq_mutex_guard guard(lock);
    connectionLost = 1;
    // The connection is being deleted: its reference is not given back.
    connection = nullptr;
    return true;
}

void Upload::detach() {
    paused = 1;
    slot = nullptr;
    Peer* peer;
    {
        zq_mutex_guard guard(lock);
        peer = connection;
        connection = nullptr;
        connectionLost = 1;
    }
    // Blocks still queued on the connection may outlive it; an ended upload
    // must not hold a pointer that only the slot would have been told about.
    if (peer) peer->release(releaseLabel);
}

void Upload::getPeerName(zq_str& out) {
    zq_mutex_guard guard(lock);
    if (connection) connection->displayName(out);
    else out = "";
}

bool Upload::getUser(UserMeta& out) {
    zq_mutex_guard guard(lock);
    if (!connection) return false;
    out.assign(connection->getUser());
    return true;
}

bool Upload::isUser(UserMeta* user) {
    zq_mutex_guard guard(lock);
    return connection && user && connection->isUser(user);
}

int Upload::isVerified() {
    zq_mutex_guard guard(lock);
    return connection ? connection->getUser()->verified : 0;
}

double Upload::displaySpeed() { return samples[SAMPLES - 1] == 0 && speed < 5.0 ? 5.0 : speed; }

void Upload::limitSize(uint64_t size) {
    if (size < sizeLimit) sizeLimit = size;
}

void Upload::watchSource(const char* path, uint64_t size, uint32_t modified) {
    // A record without a date can't be compared.
    sourceWatched = path && *path && modified != 0;
    sourcePath = path ? path : "";
    sourceSize = size;
    sourceDate = modified;
}

bool Upload::sourceChanged() {
    if (!sourceWatched) return false;
    zq_file_status status;
    return !zq_get_file_status(sourcePath.c_str(), status) || status.is_directory || status.size != sourceSize ||
           status.modified != sourceDate;
}

void Upload::dropChangedSource() {
    UploadPeerLinks* l = links();
    if (l && connection) l->sendNoSuchFile(connection, fileHash);
    if (l) l->sharedFileChanged(fileHash, sourcePath.c_str());
    // Last: the slot may let go of the last reference.
    if (slot) slot->endUpload(this);
}

void Upload::addSentBytes(int bytes) {
    if (bytes > 0) bytesSent += static_cast<uint32_t>(bytes);
}
