// The "pref.met" reader over any bytes: it must fail cleanly or succeed, and a
// file it accepted must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/CoreOptions.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    CoreOptions options;
    zq_ram_file_class in(bytes.data(), static_cast<int>(bytes.size()), 0);
    if (!options.readPrefsFrom(&in)) {
        // Nothing half-read may remain.
        if (options.getOptions()->tagCount() != 0 || !options.getOwnUser()->userHash.isZero()) abort();
        return 0;
    }
    // Write both records as the save does (without "pr") and read them back.
    zq_ram_file_class out(nullptr, 0, 4096);
    UserMeta* own = options.getOwnUser();
    own->removeTag("pr");
    bool written = own->toDisk(&out) && options.getOptions()->toDisk(&out);
    if (written) {
        CoreOptions again;
        zq_ram_file_class back(out.buffer(), static_cast<int>(out.tell()), 0);
        if (!again.readPrefsFrom(&back)) abort();
        if (again.getOwnUser()->userHash != own->userHash) abort();
        if (again.getOptions()->tagCount() != options.getOptions()->tagCount()) abort();
    }
    zq_free(out.buffer());
    return 0;
}
