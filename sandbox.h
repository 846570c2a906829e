// SPDX-License-Identifier: ISC
// Leaves kavel able to open its three sources and nothing else, read them,
// write its standard output and standard error, sleep, exit and abort, as
// far as the kernel allows; started as root, it is root no more where it
// may change its IDs, and it holds no capability. Each source opens only
// by the address given here, which must lie in read-only memory, and only
// with source_flags, which hold O_NOCTTY, and is read only as descriptor
// 3, the lowest that the caller must leave free. As the filter
// lets no memory be mapped and no signal's action be set, it also makes
// malloc take every block from the heap, and sets SIGABRT to its default
// and unblocks it.
void sandbox(const char *const (&sources)[3], int source_flags);
