// SPDX-License-Identifier: ISC
// Leaves kavel able to read its sources beneath /proc and /sys, write its
// standard output and standard error, sleep, exit and abort, and nothing
// else, as far as the kernel allows; started as root, it is root no more.
// It opens its sources with source_flags, and with no others; O_NOCTTY
// among them, or none opens.
void sandbox(int source_flags);
