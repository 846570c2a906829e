// SPDX-License-Identifier: ISC
// landlock_abi - prints the Landlock ABI version the running kernel offers,
// 0 without Landlock; the system test names it beside each kernel.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

int
main()
{
	long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
	std::printf("%ld\n", abi < 0 ? 0 : abi);
}
