#pragma once
// ClientSocket's private part, for its own files only: what its lookup thread
// shares with the socket.
#include "platform/client_socket.h"

#include <mutex>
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

// Where a lookup thread leaves its answer. The thread may outlive the socket, so the
// socket clears `owner` on destruction; the lock makes posting and clearing exclusive,
// and Qt drops a call posted to an object that is destroyed before it runs.
struct ClientSocket::LookupMailbox {
    std::mutex mutex;
    ClientSocket *owner = nullptr;
};

} // namespace qb
