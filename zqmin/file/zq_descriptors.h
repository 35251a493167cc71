#pragma once

// How many file descriptors the process may have open: the soft RLIMIT_NOFILE,
// read anew on each call (it can be changed while the process runs); an
// unlimited or very large limit reads as INT_MAX.
int zq_descriptor_limit();
// Whether count more descriptors can be opened now: they are opened and closed
// again to find out, so the answer covers the process's limit and the system's.
bool zq_descriptors_available(int count);
