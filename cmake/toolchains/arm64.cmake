# 64-bit ARM (Debian arm64) with g++-aarch64-linux-gnu, run under qemu-aarch64.
set(MBS_TRIPLET aarch64-linux-gnu)
set(MBS_QEMU_NAME qemu-aarch64)
set(MBS_EXTRA_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
