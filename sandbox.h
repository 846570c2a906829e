// SPDX-License-Identifier: ISC
// Leaves kavel able to read files, write its standard output and standard
// error, sleep, exit and abort, and nothing else, as far as the kernel
// allows.
void sandbox();
