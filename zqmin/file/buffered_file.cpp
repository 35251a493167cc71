// A write-back buffer in front of another file. The buffer holds the file's bytes
// from win_start to win_end; while dirty it holds bytes not yet written through.
#include <cstring>

#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

zq_buffered_file_class::zq_buffered_file_class(zq_file* inner_file, int buffer_size,
                                               int64_t start_position)
    : inner(inner_file),
      buf(nullptr),
      buf_size(buffer_size > 0 ? buffer_size : 1),
      win_start(0),
      win_end(0),
      pos(start_position),
      dirty(false) {
    buf = static_cast<char*>(zq_malloc(static_cast<size_t>(buf_size)));
}

zq_buffered_file_class::~zq_buffered_file_class() {
    flush();
    delete inner;
    zq_free(buf);
}

// Writes the window through and empties it. A failed write drops the window (the
// inner file records the failure; retrying would only repeat it).
bool zq_buffered_file_class::write_window() {
    int64_t length = win_end - win_start;
    bool ok = true;
    if (length > 0) {
        ok = inner->seek(win_start) == win_start &&
             inner->write(buf, static_cast<int>(length)) == length;
    }
    win_start = win_end;
    return ok;
}

void zq_buffered_file_class::flush() {
    if (dirty) write_window();
    win_start = win_end;
    inner->flush();
}

int zq_buffered_file_class::read(void* buffer, int count) {
    if (dirty) {
        write_window();
        dirty = false;
    }
    char* out = static_cast<char*>(buffer);
    int done = 0;
    while (done < count) {
        if (pos >= win_start && pos < win_end) {
            int64_t piece = win_end - pos;
            if (piece > count - done) piece = count - done;
            memcpy(out + done, buf + (pos - win_start), static_cast<size_t>(piece));
            done += static_cast<int>(piece);
            pos += piece;
        } else if (pos == win_end) {
            // Never seek past the end just to read: a memory file would grow.
            if (pos >= inner->size() || inner->seek(pos) != pos) break;
            int got = inner->read(buf, buf_size);
            if (got <= 0) break;
            win_start = pos;
            win_end = pos + got;
        } else {
            win_start = win_end = pos;
        }
    }
    return done;
}

int zq_buffered_file_class::write(const void* buffer, int count) {
    if (!dirty) {
        win_start = win_end = pos;
        dirty = true;
    }
    const char* from = static_cast<const char*>(buffer);
    int done = 0;
    while (done < count) {
        if (pos < win_start || pos > win_end) {
            if (win_end > win_start) write_window();
            win_start = win_end = pos;
        }
        int64_t room = buf_size - (pos - win_start);
        int64_t piece = count - done < room ? count - done : room;
        memcpy(buf + (pos - win_start), from + done, static_cast<size_t>(piece));
        done += static_cast<int>(piece);
        pos += piece;
        if (win_end < pos) win_end = pos;
        if (win_end - win_start == buf_size) write_window();
    }
    return done;
}

// Bytes still waiting in the buffer count towards the size.
int64_t zq_buffered_file_class::size() {
    int64_t inner_size = inner->size();
    if (dirty && win_end > win_start && win_end > inner_size) return win_end;
    return inner_size;
}

void* zq_buffered_file_class::data_pointer(int64_t offset) {
    flush();
    return inner->data_pointer(offset);
}
