#pragma once
#include <cerrno>

// The faults of a download's files that clear by themselves, so that the
// download waits and goes on without the user: a full disk or quota, and a
// shortage of file descriptors (of the process or of the whole system). Any
// other cause (no right to write, a missing device) needs the user.
inline bool isDiskFull(int cause) { return cause == ENOSPC || cause == EDQUOT; }
inline bool isDescriptorShortage(int cause) { return cause == EMFILE || cause == ENFILE; }
