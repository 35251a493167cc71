#include "common/thread/FileSaver.h"

#include <chrono>
#include <memory>
#include <utility>

#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/memory/zq_memory.h"

namespace {

// The memory file's growth step while bytes are captured.
constexpr int CAPTURE_STEP = 4096;
// How often a waiter looks whether the saver's thread is still there.
constexpr int WAIT_STEP_MS = 100;
// The most bytes one write call is given.
constexpr size_t WRITE_PIECE = 1 << 20;

// Frees a growing memory file's buffer however the capture ends.
struct CaptureBuffer {
    zq_ram_file_class file{nullptr, 0, CAPTURE_STEP};
    ~CaptureBuffer() { zq_free(file.buffer()); }
};

}  // namespace

FileSaver::~FileSaver() {
    waitUntilIdle();
    Pending next;
    while (takeNext(next)) writeTaken(next);
}

void FileSaver::save(const std::string& path, std::string bytes, Report report) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        bool replaced = false;
        for (Pending& pending : waiting) {
            if (pending.path != path) continue;
            pending.bytes = std::move(bytes);
            pending.report = std::move(report);
            replaced = true;
            break;
        }
        if (!replaced) waiting.push_back(Pending{path, std::move(bytes), std::move(report)});
    }
    startWriter();
}

void FileSaver::settle(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->path == path) it = waiting.erase(it);
        else ++it;
    }
    written.wait(lock, [&] { return writing != path; });
}

void FileSaver::waitFor(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    while (waitingFor(path) || writing == path) {
        if (writing.empty() && !isBusy()) {
            // No thread takes it: the save is written here. It is the oldest
            // waiting one of that file, and newer bytes of it replace a waiting
            // copy, so the one found is the newest.
            Pending mine;
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (it->path != path) continue;
                mine = std::move(*it);
                waiting.erase(it);
                break;
            }
            writing = path;
            lock.unlock();
            if (writeTaken(mine)) startWriter();
            lock.lock();
            continue;
        }
        // Looked at again now and then: a thread that could not be started
        // leaves the save to this one.
        written.wait_for(lock, std::chrono::milliseconds(WAIT_STEP_MS));
    }
}

bool FileSaver::waitingFor(const std::string& path) const {
    for (const Pending& pending : waiting)
        if (pending.path == path) return true;
    return false;
}

bool FileSaver::idle() {
    std::lock_guard<std::mutex> guard(mutex);
    return waiting.empty() && writing.empty();
}

bool FileSaver::takeNext(Pending& next) {
    std::lock_guard<std::mutex> guard(mutex);
    if (waiting.empty() || !writing.empty()) return false;
    next = std::move(waiting.front());
    waiting.pop_front();
    writing = next.path;
    return true;
}

bool FileSaver::writeTaken(const Pending& taken) {
    write(taken.path, taken.bytes, taken.report);
    bool more;
    {
        std::lock_guard<std::mutex> guard(mutex);
        writing.clear();
        more = !waiting.empty();
    }
    written.notify_all();
    return more;
}

void FileSaver::work() {
    Pending next;
    while (takeNext(next)) writeTaken(next);
}

bool FileSaver::write(const std::string& path, const std::string& bytes, const Report& report) {
    bool saved = false;
    std::string reason;
    try {
        zq_safe_file target(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        zq_file* out = target.getFile();
        for (size_t done = 0; out && target.ok() && done < bytes.size();) {
            size_t piece = bytes.size() - done < WRITE_PIECE ? bytes.size() - done : WRITE_PIECE;
            int wrote = out->write(bytes.data() + done, static_cast<int>(piece));
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
        // A file cut short must never replace the whole one on disk.
        if (!out || !target.ok()) target.abandon();
        saved = target.commit();
        reason = target.reason();
    } catch (zq_err&) {
        reason = "not written whole";
    }
    if (!saved && report) report(path.c_str(), reason.c_str());
    return saved;
}

bool FileSaver::capture(const std::function<bool(zq_file*)>& fill, std::string& bytes) {
    CaptureBuffer memory;
    bool whole = false;
    try {
        whole = fill(&memory.file);
    } catch (zq_err&) {
        whole = false;
    }
    int64_t size = memory.file.size();
    if (memory.file.buffer() && size > 0) bytes.assign(memory.file.buffer(), static_cast<size_t>(size));
    else bytes.clear();
    return whole;
}
