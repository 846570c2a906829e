#!/bin/bash
# kavel in the dracut emergency shell, for when the root array does not
# assemble: included in every image whenever kavel is installed.

check() {
	require_binaries /usr/bin/kavel || return 1
	return 0
}

depends() {
	return 0
}

install() {
	inst_binary /usr/bin/kavel
}
