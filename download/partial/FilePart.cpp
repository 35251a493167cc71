/*
 * Gives checked access to one part's slice of a file. Callers pass absolute file offsets; each is
 * tested against the part's range and then shifted by baseOffset to a position in the open handle.
 * Reads, writes and hashes open the file on demand through the virtual openFile and test the
 * handle again afterwards. Transfers run in pieces and carry on after short ones, and a failed
 * write leaves its cause in error for the owner to pick up.
 */
#include "download/partial/FilePart.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/hash/FileHasher.h"
#include "common/output/UIGateway.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// zq_file counts bytes in ints; long blocks go in pieces of this size.
constexpr uint32_t IO_PIECE = 1u << 20;

}  // namespace

bool partBounds(uint64_t size, int index, uint32_t& start, uint32_t& end) {
    // The size limit comes first because the bounds are returned in 32 bits. For a size of
    // 10,000,000, index 1 gives [9,728,000, 10,000,000) and index 2 is refused.
    if (size > MAX_HASHABLE_SIZE || index < 0 || index >= partCountOf(size)) return false;
    uint64_t from = uint64_t(index) * PART_SIZE;
    uint64_t to = from + PART_SIZE < size ? from + PART_SIZE : size;
    start = uint32_t(from);
    end = uint32_t(to);
    return true;
}

// A part starts out stale, and only a matching modification time clears that. Reversed bounds
// collapse to an empty range at partStart, so no byte can be accessed through it.
FilePart::FilePart(const char* partPath, uint32_t partStart, uint32_t partEnd, uint32_t stamp)
    : stale(true), baseOffset(0), file(nullptr), path(partPath ? partPath : ""), start(partStart),
      end(partEnd < partStart ? partStart : partEnd) {
    zq_file_status status;
    if (!path.is_empty() && zq_get_file_status(path.c_str(), status) && !status.is_directory &&
        status.modified == stamp)
        stale = false;
}

FilePart::~FilePart() {}

// Leaves both file and error as they were, which is why callers must test file again after this
// call.
void FilePart::openFile() {
    // A plain part only ever uses the data file its partial file hands it.
    if (g_uiGateway) g_uiGateway->print("ERROR: makeTempFile\n");
}

// The sum is made in 64 bits: from 4,294,967,290 with length 10 would wrap to 4 in 32 bits and
// pass the test against end.
bool FilePart::covers(uint32_t from, uint64_t length) const {
    return from >= start && uint64_t(from) + length <= end;
}

// Needs an open file and a range already checked with covers. A failed seek gives 0, and an end of
// file or error gives the count so far, so callers compare the result with length.
uint64_t FilePart::readBytes(void* buffer, uint32_t from, uint32_t length) {
    uint64_t done = 0;
    int64_t offset = int64_t(from) - baseOffset;
    if (file->seek(offset) == offset) {
        unsigned char* out = static_cast<unsigned char*>(buffer);
        while (done < length) {
            uint64_t want = length - done < IO_PIECE ? length - done : IO_PIECE;
            int got = file->read(out + done, int(want));
            if (got <= 0) break;
            done += uint64_t(got);
        }
    }
    return done;
}

bool FilePart::read(void* buffer, uint32_t from, uint32_t length) {
    if (!covers(from, length)) {
        if (g_uiGateway)
            g_uiGateway->print("ERROR in FilePart::read(%u,%u)[%u,%u]\n", from, length, start, end);
        return false;
    }
    if (!file) openFile();
    if (!file) {
        if (g_uiGateway) g_uiGateway->print("Couldn't create Temp File\n");
        return false;
    }
    uint64_t done = readBytes(buffer, from, length);
    if (done == length) return true;
    if (g_uiGateway)
        g_uiGateway->verbosePrint("Not all readc: %u + (%d/%d) %s\n", from, int(done), int(length),
                                  path.c_str());
    return false;
}

bool FilePart::readBack(void* buffer, uint32_t from, uint32_t length) {
    if (!covers(from, length)) return false;
    if (!file) openFile();
    if (!file) return false;
    file->flush();
    return readBytes(buffer, from, length) == length;
}

bool FilePart::write(zq_file* stream, uint32_t from, uint32_t length) {
    if (!stream || !covers(from, length)) {
        if (g_uiGateway)
            g_uiGateway->print("ERROR in FilePart::write(%u,%u)[%u,%u]\n", from, length, start, end);
        return false;
    }
    // Cleared before the file is opened, so that a cause set by openFile survives; EBADF stands in
    // when it set none.
    error = 0;
    if (!file) openFile();
    if (!file) {
        if (error == 0) error = EBADF;
        return false;
    }
    // The block length comes from the wire: the stream must really hold it.
    int64_t origin = stream->tell();
    if (stream->size() - origin < int64_t(length)) {
        if (g_uiGateway) g_uiGateway->print("Not all written(%d,%d)\n", 0, int(length));
        // error is not set here: the stream was short, and the disk did not fail.
        return false;
    }
    uint64_t done = 0;
    int64_t offset = int64_t(from) - baseOffset;
    if (file->seek(offset) == offset) {
        std::vector<unsigned char> piece;
        while (done < length) {
            uint64_t want = length - done < IO_PIECE ? length - done : IO_PIECE;
            const void* bytes = nullptr;
            if (stream->has_data_pointer()) {
                bytes = stream->data_pointer(origin + int64_t(done));
            } else {
                piece.resize(want);
                // Seeks anew each round because a short write takes fewer bytes than were read,
                // and done counts only the written ones.
                stream->seek(origin + int64_t(done));
                int got = stream->read(piece.data(), int(want));
                if (got <= 0) break;
                // Cut to what was really read, or leftover bytes in piece would be written as
                // data.
                want = uint64_t(got);
                bytes = piece.data();
            }
            int put = file->write(bytes, int(want));
            if (put <= 0) {
                error = errno;
                break;
            }
            done += uint64_t(put);
        }
    } else {
        error = errno;
    }
    // Puts the stream right behind the written bytes on success and failure alike; the data
    // pointer path has not moved it at all.
    stream->seek(origin + int64_t(done));
    if (done == length) return true;
    // A full disk or a file that went away: the cause is the partial file's to report.
    if (error == 0) error = EIO;
    return false;
}

// An empty range (a equal to b) passes the check. The flush comes before hashing, as in readBack,
// and out is touched only when the digest succeeds.
bool FilePart::hash(uint32_t a, uint32_t b, unsigned char out[8]) {
    if (a < start || b > end || b < a) {
        if (g_uiGateway) g_uiGateway->print("ERROR in FilePart::hash(%u,%u)[%u,%u]\n", a, b, start, end);
        return false;
    }
    if (!file) openFile();
    if (!file) return false;
    file->flush();
    UniqueID digest;
    if (!hashFileRange(digest, file, int64_t(a) - baseOffset, int64_t(b) - baseOffset)) return false;
    memcpy(out, digest.bytes(), 8);
    return true;
}

// Takes the part's own bounds, so it needs no range check; out is left alone on failure.
bool FilePart::hashPart(unsigned char out[16]) {
    if (!file) openFile();
    if (!file) return false;
    file->flush();
    UniqueID digest;
    if (!hashFileRange(digest, file, int64_t(start) - baseOffset, int64_t(end) - baseOffset)) return false;
    memcpy(out, digest.bytes(), 16);
    return true;
}
