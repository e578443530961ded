// The system calls of a call's path: the wait, the receive and the send of
// every frame. They go to the kernel as they stand, without the C library's
// wrappers, which make each of them a thread cancellation point: that
// bookkeeping costs as much as the rest of the wrapper, on every call of
// every frame, and the messaging layer cancels no thread. Each returns what
// the wrapper would: the count, or -1 with errno set.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

// recv(fd, buf, len, flags).
inline ssize_t rfc_sys_recv(int fd, void* buf, std::size_t len, int flags) {
    return syscall(SYS_recvfrom, long{fd}, buf, len, long{flags}, nullptr, nullptr);
}

// send(fd, buf, len, flags).
inline ssize_t rfc_sys_send(int fd, const void* buf, std::size_t len, int flags) {
    return syscall(SYS_sendto, long{fd}, buf, len, long{flags}, nullptr, 0L);
}

// epoll_wait(ep, events, max, timeout_ms): the form with a signal mask,
// given none, which every architecture has.
inline int rfc_sys_epoll_wait(int ep, epoll_event* events, int max, int timeout_ms) {
    return static_cast<int>(syscall(SYS_epoll_pwait, long{ep}, events, long{max}, long{timeout_ms},
                                    nullptr, long{_NSIG / 8}));
}
