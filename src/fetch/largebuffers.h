// SPDX-License-Identifier: MIT
#pragma once

#include <malloc.h>

// Once, at the start of a process that holds pictures: their large buffers (a body, a canvas, a
// frame) then get pages of their own, which go back to the system when they are freed rather
// than staying in a thread's heap. The default threshold moves up after each large free, which
// defeats that.
inline void returnLargeBuffersToSystem()
{
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}
