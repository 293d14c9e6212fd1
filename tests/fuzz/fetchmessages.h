// SPDX-License-Identifier: MIT
#pragma once

// Any bytes, with any number of descriptors, as one message between the program and its
// fetcher: sent over a real socket pair and received as each end receives, so that the
// descriptors' handling is fuzzed with the checks.
#include "fetch/protocol.h"
#include "support/rawmessage.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FuzzFetchMessages {

struct Pair
{
    int sender = -1;
    int receiver = -1;
    int spare = -1; // what the descriptors are copies of: a file of its own
    struct stat spareFile
    {
    };
};

inline Pair &pair()
{
    static Pair sockets = [] {
        Pair made;
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            abort();
        made.sender = ends[0];
        made.receiver = ends[1];
        made.spare = memfd_create("fuzz-spare", MFD_CLOEXEC);
        if (made.spare < 0 || fstat(made.spare, &made.spareFile) != 0)
            abort();
        return made;
    }();
    return sockets;
}

// Sends data[1..] with data[0] % 24 descriptors attached (more than a receiver has room for,
// at times); false when the kernel refused the message.
inline bool sendAsMessage(const uint8_t *data, size_t size)
{
    if (size == 0)
        return false;
    const std::vector<int> descriptors(size_t(data[0] % 24), pair().spare);
    return RawMessage::send(pair().sender, {reinterpret_cast<const char *>(data + 1), size - 1},
                            descriptors, MSG_DONTWAIT | MSG_NOSIGNAL)
        >= 0;
}

// Every descriptor that came was closed, or handed over and closed by the caller: no other
// descriptor of this process is the spare file.
inline void checkNoDescriptorKept()
{
    for (int descriptor = 0; descriptor < 256; ++descriptor) {
        struct stat file;
        if (descriptor != pair().spare && fstat(descriptor, &file) == 0
            && file.st_ino == pair().spareFile.st_ino && file.st_dev == pair().spareFile.st_dev)
            __builtin_trap();
    }
}

} // namespace FuzzFetchMessages
