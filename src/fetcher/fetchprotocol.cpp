// SPDX-License-Identifier: MIT
#include "fetchprotocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace FetchProtocol {

bool send(int socket, const void *header, std::size_t headerBytes, std::string_view first,
          std::string_view second, int descriptor)
{
    iovec parts[3] = {{const_cast<void *>(header), headerBytes},
                      {const_cast<char *>(first.data()), first.size()},
                      {const_cast<char *>(second.data()), second.size()}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &descriptor, sizeof(int));
    }
    ssize_t sent;
    do
        sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(headerBytes + first.size() + second.size());
}

ssize_t receive(int socket, char *buffer, std::size_t capacity, int *descriptor, int flags)
{
    iovec part {buffer, capacity};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do
        received = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    while (received < 0 && errno == EINTR);
    int attached = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); received >= 0 && c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS
            && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&attached, CMSG_DATA(c), sizeof(int));
    }
    // A message cut short, or one with more descriptors than expected, is refused.
    if (received >= 0 && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        if (attached >= 0)
            close(attached);
        errno = EMSGSIZE;
        return -1;
    }
    if (descriptor)
        *descriptor = attached;
    else if (attached >= 0)
        close(attached);
    return received;
}

} // namespace FetchProtocol
