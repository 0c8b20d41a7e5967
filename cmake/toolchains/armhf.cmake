# 32-bit ARM hard-float (Debian armhf) with g++-arm-linux-gnueabihf, run under
# qemu-arm. time_t and off_t are 64 bits wide: dates past 2038 and files past
# 2 GiB hold, as on the 64-bit targets.
set(MBS_TRIPLET arm-linux-gnueabihf)
set(MBS_QEMU_NAME qemu-arm)
set(MBS_EXTRA_FLAGS "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
