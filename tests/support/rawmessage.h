// SPDX-License-Identifier: MIT
// Sends any bytes with any number of descriptors as one message, as a process that breaks the
// protocol would: more descriptors than a message may bring, or where none belongs.
#pragma once

#include <cstring>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace RawMessage {

// The result of sendmsg().
inline ssize_t send(int socket, std::string_view bytes, std::span<const int> descriptors,
                    int flags = MSG_NOSIGNAL)
{
    iovec part {const_cast<char *>(bytes.data()), bytes.size()};
    msghdr header {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
    if (!descriptors.empty()) {
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        cmsghdr *rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    }
    return sendmsg(socket, &header, flags);
}

} // namespace RawMessage
