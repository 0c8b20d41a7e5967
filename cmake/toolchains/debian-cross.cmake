# Shared part of the cross toolchain files: Debian's cross compiler for
# MBS_TRIPLET, a target tree made by scripts/target-tree for the headers and
# libraries of the target's packages, and qemu-user to run target programs
# (ctest and the test discovery go through CMAKE_CROSSCOMPILING_EMULATOR).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake \
#         -DMBS_TARGET_TREE=<dir made by scripts/target-tree>/root ...
#
# The target tree is not a sysroot for the compiler: it holds no C library.
# libc and libstdc++ come from the cross compiler's own /usr/<triplet>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MBS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MBS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MBS_TRIPLET})

# Try-compiles read the toolchain file again in a fresh project: the tree's
# place must reach them too.
set(MBS_TARGET_TREE "$ENV{MBS_TARGET_TREE}" CACHE PATH "Target tree made by scripts/target-tree")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MBS_TARGET_TREE)
if(NOT MBS_TARGET_TREE OR NOT IS_DIRECTORY "${MBS_TARGET_TREE}/usr")
  message(FATAL_ERROR "MBS_TARGET_TREE must name a target tree (scripts/target-tree ARCH DIR makes DIR/root)")
endif()

set(CMAKE_FIND_ROOT_PATH "${MBS_TARGET_TREE}" /usr/${MBS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Headers of the tree after the compiler's own: the tree carries no libc or
# libstdc++ headers that could shadow them.
set(mbs_tree_includes "-idirafter ${MBS_TARGET_TREE}/usr/include/${MBS_TRIPLET} -idirafter ${MBS_TARGET_TREE}/usr/include")
set(CMAKE_C_FLAGS_INIT "${MBS_EXTRA_FLAGS} ${mbs_tree_includes}")
set(CMAKE_CXX_FLAGS_INIT "${MBS_EXTRA_FLAGS} ${mbs_tree_includes}")

# pkg-config reads the target's .pc files only, with their paths in the tree.
set(ENV{PKG_CONFIG_LIBDIR} "${MBS_TARGET_TREE}/usr/lib/${MBS_TRIPLET}/pkgconfig:${MBS_TARGET_TREE}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${MBS_TARGET_TREE}")
set(ENV{PKG_CONFIG_PATH} "")

find_program(MBS_QEMU ${MBS_QEMU_NAME} REQUIRED)
# -L: the target's dynamic loader and C library; the tree's shared libraries
# (those the test peers link) through the guest's library path.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${MBS_QEMU} -L /usr/${MBS_TRIPLET}
    -E LD_LIBRARY_PATH=${MBS_TARGET_TREE}/usr/lib/${MBS_TRIPLET}:${MBS_TARGET_TREE}/lib/${MBS_TRIPLET})
