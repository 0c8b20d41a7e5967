// Private to libvornutil: the system-call table in use.
#ifndef VU_SYS_H
#define VU_SYS_H

#include "vornutil.h"

namespace vu {

// The active table; never null, every entry set.
const vu_syscalls &sys() noexcept;

}  // namespace vu

#endif
