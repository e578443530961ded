/*
 * Moves bytes between a socket and 1024-byte buffers and builds the protocol's numbers, strings
 * and entries on top of single-byte reads and writes. Read errors travel up as -1 or false with
 * errno kept from the lowest level. Each write function mirrors a read function, and the two must
 * change together, since nothing on the wire marks where a field begins.
 */
#include "scan/sync_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

int SyncInStream::refill() {
    if (closed_) {
        errno = EBADF;
        return -1;
    }
    // Emptying the buffer first means that after a failed receive() the next read() comes back
    // here and serves no old bytes. A receive() that returns 0 must have set fill_ to at least 1.
    pos_ = fill_ = 0;
    if (receive() != 0) return -1;
    return buf_[pos_++];
}

int SyncOutStream::flush() {
    if (failed_) return -1;
    // Failure is permanent: part of the block may have gone out, so sending anything further would
    // put the peer out of step.
    if (fill_ > 0 && !send(buf_, fill_)) failed_ = true;
    fill_ = 0;
    return failed_ ? -1 : 0;
}

int SyncOutStream::close() {
    if (closed_) return -1;
    int rc = flush();
    // Set even when the flush failed, so a stream is closed exactly once and a second close()
    // gives -1.
    closed_ = true;
    return rc;
}

bool sync_wait_ready(int fd, short events, int limit_ms) {
    // Without a limit there is no poll; the blocking recv or send does the waiting.
    if (limit_ms < 0) return true;
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, limit_ms);
        if (n > 0) return true;
        // A signal starts the wait again with the full limit, so interrupted waits can last longer
        // than limit_ms in total.
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ETIMEDOUT;
        return false;
    }
}

int SyncSockIn::receive() {
    for (;;) {
        if (!sync_wait_ready(fd_, POLLIN, limit_ms_)) return -1;
        // Readiness can prove false by the time of the call. MSG_DONTWAIT turns that into EAGAIN
        // and another limited wait, where a blocking recv could outlast the limit.
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, limit_ms_ < 0 ? 0 : MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            errno = EPIPE;
            return -1;
        }
        fill_ = static_cast<std::size_t>(n);
        return 0;
    }
}

bool SyncSockOut::send(const unsigned char* data, std::size_t size) {
    while (size > 0) {
        // The limit holds for each wait, not for the block: a slow peer that keeps taking a few
        // bytes is not cut off.
        if (!sync_wait_ready(fd_, POLLOUT, limit_ms_)) return false;
        ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | (limit_ms_ < 0 ? 0 : MSG_DONTWAIT));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sync_write_uint32(SyncOutStream& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        if (out.write(static_cast<unsigned char>(value >> shift)) != 0) return false;
    return true;
}

bool sync_read_uint32(SyncInStream& in, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        int c = in.read();
        if (c < 0) return false;
        value = value << 8 | static_cast<std::uint32_t>(c);
    }
    return true;
}

bool sync_write_varint(SyncOutStream& out, std::uint32_t value) {
    unsigned char groups[5];
    int n = 0;
    // The loop body runs at least once, so 0 still takes one byte. 300 gives the groups 0x2C and
    // 0x02, lowest first, and goes out as 0x82 0x2C.
    do {
        groups[n++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (n-- > 0)
        if (out.write(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0))) != 0)
            return false;
    return true;
}

bool sync_read_varint(SyncInStream& in, std::uint32_t& value) {
    // Five groups hold 35 bits, so a 64-bit sum keeps the excess visible for the range check
    // below. Reading 0x82 0x2C gives 2, then 2 * 128 + 44 = 300.
    std::uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
        int c = in.read();
        if (c < 0) return false;
        v = v << 7 | static_cast<std::uint64_t>(c & 0x7F);
        if (!(c & 0x80)) {
            if (v > 0xFFFFFFFFu) break;
            value = static_cast<std::uint32_t>(v);
            return true;
        }
    }
    errno = EPROTO;
    return false;
}

bool sync_write_string(SyncOutStream& out, std::string_view text) {
    if (text.size() > 0xFFFFFFFFu ||
        !sync_write_varint(out, static_cast<std::uint32_t>(text.size())))
        return false;
    for (char c : text)
        if (out.write(static_cast<unsigned char>(c)) != 0) return false;
    return true;
}

bool sync_read_string(SyncInStream& in, std::string& text, std::size_t max_len) {
    std::uint32_t len = 0;
    if (!sync_read_varint(in, len)) return false;
    // Checked before resize, so a peer's count can't make this side allocate more than max_len.
    if (len > max_len) {
        errno = EPROTO;
        return false;
    }
    text.resize(len);
    for (std::uint32_t i = 0; i < len; ++i) {
        int c = in.read();
        if (c < 0) return false;
        text[i] = static_cast<char>(c);
    }
    return true;
}

bool sync_write_entry(SyncOutStream& out, const SyncWireEntry& entry) {
    if (!sync_write_string(out, entry.name)) return false;
    // A leave marker ends after its name; sync_read_entry stops at the same point.
    if (entry.name.empty()) return true;
    return sync_write_varint(out, entry.size) && sync_write_uint32(out, entry.mtime);
}

bool sync_read_entry(SyncInStream& in, SyncWireEntry& entry, std::size_t max_name) {
    entry.size = entry.mtime = 0;
    if (!sync_read_string(in, entry.name, max_name)) return false;
    if (entry.name.empty()) return true;
    return sync_read_varint(in, entry.size) && sync_read_uint32(in, entry.mtime);
}
