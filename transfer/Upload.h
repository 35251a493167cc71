#pragma once
#include <cstdint>

#include "common/bits/RefCounter.h"
#include "common/digest/UniqueID.h"
#include "net/PacketBuffers.h"
#include "transfer/SentRanges.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

class Peer;
class UploadPeerLinks;
class UploadSlot;
class UserMeta;
class zq_file;

// Sends the byte ranges one peer asked for from one file, block by block as
// ICLT_SENDING_PART, with two blocks in flight on the connection. It measures its
// own speed, sizes its blocks from it, and loses a priority point each time a
// peer that is not a partner moves on to another part of the file.
//
// Referenced by its slot and by each of its packets; the last reference ends it.
// Core thread only, except the readers that take the lock.
class Upload : public RefCounter {
public:
    static constexpr uint32_t PART_SIZE = 9728000;
    // Opcode, file hash, start and end before the data of a block.
    static constexpr int BLOCK_HEADER = 1 + 16 + 4 + 4;
    static constexpr int FIRST_BLOCK_SIZE = 512;
    // The largest block: big enough that a fast link needs few reads and
    // packets, small enough to keep two of them per upload in memory.
    static constexpr int MAX_BLOCK_SIZE = 256 * 1024;
    // The runs of file bytes queued last that a new request is checked
    // against: bytes of them still on their way are not sent twice.
    static constexpr int SENT_KEPT = SentRanges::STRETCHES;
    // Once the rate is measured a block holds at most about this much of it,
    // so a slow peer is not handed blocks that take long to leave.
    static constexpr int RATE_WINDOW_MS = 1000;
    // Blocks kept in flight per upload: each one sent queues the next.
    static constexpr int BLOCKS_IN_FLIGHT = 2;
    // How long an upload whose ranges are all sent waits for the peer's next
    // request, once the system holds no byte of it for the peer, before it lets
    // the slot go: this, or twice the time the peer took between its last two
    // requests when that is longer (a peer that reads slowly may still have
    // blocks in its own buffers). The peer asks again as soon as its first
    // range arrives, while the rest is on its way; a new upload would not know
    // what that holds and would send it again.
    static constexpr int NEXT_REQUEST_WAIT_MS = 1000;
    // The longest wait for the next request while bytes are still on their
    // way: a peer that stops reading does not hold the slot longer.
    static constexpr int MAX_DRAINED_WAIT_MS = 60000;
    static constexpr int SAMPLE_MS = 2000;
    static constexpr int SAMPLES = 8;
    // Any priority below IDLE_SCORE means "not computed yet".
    static constexpr int PRIORITY_UNSET = -30001;
    static constexpr int PARTNER_PRIORITY = 30000;
    static constexpr int SPECIAL_PRIORITY = 19;

    // An upload of a complete file: it owns the open data file. Ranges may only
    // reach the data file's size. The connection gets a reference.
    Upload(zq_file* dataFile, Peer* connection, const char* name, UploadSlot* slot);
    ~Upload() override;
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    virtual const UniqueID& getFileHash() { return fileHash; }
    void setFileHash(const UniqueID& hash) { fileHash.copy(hash); }
    // The connection sent on, null once it went away.
    virtual Peer* getPeer();
    // 1 holds the sending (blocks in flight still complete); 0 lets it go on
    // when the data can be read again.
    virtual void setPaused(int paused);

    int priority();
    // A part request for this file: the new ranges to send. False when the
    // upload had sent all it was asked for and this request holds no range
    // it may serve: the upload is then to end, as if it had ended before.
    bool addRanges(const uint32_t starts[3], const uint32_t ends[3]);
    // Queues the next block; false when the upload ended (the slot let it go,
    // so the caller must not touch it unless it holds a reference).
    bool sendBlock();
    void measureSpeed(int elapsed);
    // True once every range was sent and no request came for longer than
    // NEXT_REQUEST_WAIT_MS: the upload is then to end.
    bool waitedTooLong(int elapsed);
    // True when it was this upload's connection, which is then forgotten.
    bool connectionGone(Peer* peer);
    // Ends the upload for good (its slot let it go): nothing more is sent and
    // the connection's reference is given back now, since blocks still queued
    // on that connection may keep the upload alive after the slot forgot it.
    void detach();
    // The runs queued lately, newest first.
    SentRanges::Stretches sentLately() const;
    // Runs an earlier upload on the same connection queued: checked like its own.
    void keepSent(const SentRanges::Stretches& sent);
    // Reads length bytes at the position; false on a short read.
    virtual bool fillBuffer(char* buffer, int length);
    virtual bool canResume() { return true; }

    void getPeerName(zq_str& out);
    bool getUser(UserMeta& out);
    bool isUser(UserMeta* user);
    int isVerified();
    double getSpeed() { return speed; }
    double displaySpeed();
    const char* getName() const { return fileName.c_str(); }
    // The file size the requested ranges are checked against; only lowered.
    void limitSize(uint64_t size);
    // A complete file is compared with its shared record (size and
    // modification time) before each block is read: a file changed on disk is
    // no longer the file of this hash.
    void watchSource(const char* path, uint64_t size, uint32_t modified);

    // The buffer of a block's packet, of at least bytes, reused from blocks
    // that are done (UploadPacket); and given back once its block is.
    PacketBuffer takeBuffer(int bytes) { return blockBuffers.take(bytes); }
    void giveBuffer(PacketBuffer buffer) { blockBuffers.give(buffer); }
    const PacketBuffers& getBlockBuffers() const { return blockBuffers; }
    // Bytes that left the socket (UploadPacket).
    void addSentBytes(int bytes);
    // A block of that many data bytes was written; whole when the socket and
    // the budget took all of it in one write, which lets the next blocks grow.
    void noteWrite(int blockBytes, bool whole);
    // The data bytes of the next block at the position: the block size, never
    // past range 0 nor past the end of the part the position lies in, so that
    // one part read always gives a whole block.
    uint32_t nextBlockLength() const;

    uint32_t getStart(int i) const { return starts[i]; }
    uint32_t getEnd(int i) const { return ends[i]; }
    uint32_t getPosition() const { return position; }
    int getBlockSize() const { return blockSize; }
    int getAcceptedSize() const { return acceptedSize; }
    bool isPaused() const { return paused != 0; }
    uint32_t getBytesSent() const { return bytesSent; }
    uint64_t getSizeLimit() const { return sizeLimit; }

protected:
    // For stand-ins that only answer the pool's questions: no connection, no
    // file, no log lines.
    Upload();
    // The 1-in-n draw of an unverified peer's priority (zq_random).
    virtual int draw(int n);
    UploadPeerLinks* links();
    bool isPartner();
    void dropPriority();
    static int addCapped(int ms, int elapsed);
    // Range 0 is done: the next one moves up.
    void rangeDone();
    // Sending starts over at this byte.
    void restartAt(uint32_t at);
    // A block [from, to) was queued on the connection.
    void noteQueued(uint32_t from, uint32_t to);
    // Moves the start of a new range past bytes queued on this connection that
    // the peer had not received when it sent the request: they are still on
    // their way and reach it after it asked. Bytes it had received are sent
    // again. False when nothing is left of the range.
    bool skipInFlight(uint32_t& start, uint32_t end);
    // The watched file is no longer the one its shared record describes.
    bool sourceChanged();
    // Ends the upload of a file that changed (or can't be read as it was
    // hashed): the peer is told that the file is not shared, and the file is
    // dropped from the shared list and hashed again.
    void dropChangedSource();

    // Null once the slot let the upload go.
    UploadSlot* slot;
    // Kept apart from the slot: packets in flight may outlive it.
    UploadPeerLinks* linkTo;
    int prio;
    zq_mutex lock;
    zq_str fileName;
    zq_file* dataFile;
    uint32_t starts[3];
    uint32_t ends[3];
    uint32_t lastStart;
    uint32_t lastEnd;
    uint32_t position;
    // Runs of file bytes queued on the connection, newest first; empty ones are
    // (0, 0). Each holds a lower bound of the stream offset of its first byte
    // (what was written when it was queued): a byte x of the run lies at or
    // after runStreams + (x - runStarts) in the stream.
    uint32_t runStarts[SENT_KEPT];
    uint32_t runEnds[SENT_KEPT];
    uint64_t runStreams[SENT_KEPT];
    int sampleTime;
    double samples[SAMPLES];
    int sampleIndex;
    uint32_t bytesAtSample;
    // From the measured rate.
    int blockSize;
    // From what the socket and the budget took: doubles with each block that
    // left in one write.
    int acceptedSize;
    uint8_t paused;
    uint8_t connectionLost;
    uint32_t bytesSent;
    Peer* connection;
    double speed;
    UniqueID fileHash;
    uint64_t sizeLimit;
    // Every range asked for was sent: the upload waits for the next request
    // instead of ending, keeping what it sent and its block size.
    bool drained;
    // Chains of blocks that stopped for want of a range; a new request
    // restarts them.
    int stoppedChains;
    int drainedMs;
    // Of that, the time since the system held the last byte for the peer.
    int quietMs;
    // Time since the last request, and between the last two.
    int sinceRequestMs;
    int requestGapMs;
    // Whether the start was logged (stand-ins log neither start nor end).
    bool logged;
    // The complete file's path, size and modification time as shared.
    zq_str sourcePath;
    uint64_t sourceSize = 0;
    uint32_t sourceDate = 0;
    bool sourceWatched = false;
    const char* releaseLabel;
    // The buffers of the blocks: a block's buffer serves the next one, so an
    // upload holds at most those of its blocks in flight.
    PacketBuffers blockBuffers{BLOCKS_IN_FLIGHT};
};
