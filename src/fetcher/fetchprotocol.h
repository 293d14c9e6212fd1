// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

// What the program and its fetcher process say to each other, over local sockets of type
// SOCK_SEQPACKET, where a message arrives whole or not at all. Both ends are built together, so
// a message is a plain structure followed by its texts.
namespace FetchProtocol {

enum class Outcome : int32_t {
    Ok,
    Cancelled,
    TimedOut,
    TooLarge,
    HttpStatus, // the final status is not 2xx
    ConnectionRefused,
    HostNotFound,
    TooManyRedirects,
    UnsafeRedirect, // https to http, or to a more private network than the first server
    TlsFailed,
    ConnectionLost,
    BadResponse,
    NetworkError,
};

// On the control socket, from the program; followed by the address and the authorities' PEM.
struct Request
{
    enum class Kind : uint32_t {
        // Keep a connection open to this address's server; the address is asked for with HEAD.
        KeepConnection,
        // Download the address. The message carries one descriptor: the socket that gets the
        // replies, and whose closing by the program cancels the download.
        Fetch,
    };
    Kind kind = Kind::Fetch;
    uint32_t addressBytes = 0;
    uint32_t authoritiesBytes = 0; // PEM text trusted for https; none for the system's
    int64_t deadlineMs = 0;
    int64_t maxBodyBytes = 0;
    int64_t maxHeaderBytes = 0; // every header line of every response, interim ones included
    int64_t maxRedirects = 0;
};

// On a download's own socket, from the fetcher: pieces of the body, then one Done.
struct Reply
{
    enum class Kind : uint32_t { Body, Done };
    Kind kind = Kind::Body;
    Outcome outcome = Outcome::Ok; // for Done
    int64_t status = 0; // for Done: the final HTTP status
};

// The largest message either side sends; a body piece is split to fit.
inline constexpr std::size_t MaxMessageBytes = 32 * 1024;

// Sends header then the texts as one message, with descriptor attached unless it is -1.
// False when the other end is gone.
bool send(int socket, const void *header, std::size_t headerBytes, std::string_view first = {},
          std::string_view second = {}, int descriptor = -1);

// Receives one message of at most capacity bytes; a descriptor that came with it goes to
// *descriptor (close-on-exec), or -1. Returns its length, 0 when the other end is gone, -1 on
// an error (errno set; EAGAIN when a non-blocking socket has nothing).
ssize_t receive(int socket, char *buffer, std::size_t capacity, int *descriptor, int flags = 0);

} // namespace FetchProtocol
