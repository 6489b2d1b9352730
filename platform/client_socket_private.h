#pragma once
// ClientSocket's private part, for its own files only: what its lookup thread
// shares with the socket.
#include "platform/client_socket.h"

#include <sys/socket.h>

namespace qb {

// The answer of one name lookup: an address, or a failure code. A failure code is a
// getaddrinfo code, or an errno value when the resolver failed in a system call.
struct ClientSocket::LookupResult {
    int code = 0;
    bool codeIsErrno = false;
    sockaddr_storage address{};
    socklen_t length = 0;
};

} // namespace qb
