# 64-bit big-endian (Debian s390x) with g++-s390x-linux-gnu, run under
# qemu-s390x: the build that shows byte-order faults.
set(MBS_TRIPLET s390x-linux-gnu)
set(MBS_QEMU_NAME qemu-s390x)
set(MBS_EXTRA_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
