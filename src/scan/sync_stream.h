// The byte streams of the synchronisation protocol and its wire primitives.
//
//   uint32          4 bytes, most significant first
//   varint          an unsigned 32-bit value in 7-bit groups, most
//                   significant first, 0x80 on every byte but the last
//   counted string  varint length, then the bytes
//   entry           name (counted string), size (varint), mtime (uint32);
//                   an empty name alone is the leave marker
//
// Both directions are buffered in 1024-byte blocks. Reads fail with errno
// EPIPE when the peer closed the connection and EPROTO for malformed data.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::size_t SYNC_BLOCK = 1024;

class SyncInStream {
public:
    virtual ~SyncInStream() = default;
    // The next byte, or -1 at the end or on an error.
    int read() { return pos_ < fill_ ? buf_[pos_++] : refill(); }
    virtual void close() { closed_ = true; }

protected:
    // Reads more into buf_; fill_ bytes then. -1 (errno set) when none came.
    virtual int receive() = 0;
    unsigned char buf_[SYNC_BLOCK];
    std::size_t pos_ = 0, fill_ = 0;
    bool closed_ = false;

private:
    int refill();
};

class SyncOutStream {
public:
    virtual ~SyncOutStream() = default;
    // 0, or -1 once the stream is closed or broken.
    int write(unsigned char byte) {
        if (closed_ || failed_) return -1;
        buf_[fill_++] = byte;
        return fill_ == SYNC_BLOCK ? flush() : 0;
    }
    // Sends what is buffered; 0 or -1.
    int flush();
    // Flushes and refuses further writes (the connection stays open).
    int close();
    bool failed() const { return failed_; }

protected:
    virtual bool send(const unsigned char* data, std::size_t size) = 0;

private:
    unsigned char buf_[SYNC_BLOCK];
    std::size_t fill_ = 0;
    bool closed_ = false, failed_ = false;
};

// Streams on a connected socket; closing one never closes the socket. With
// a limit, a peer that sends nothing (or takes nothing) for that many
// milliseconds fails the stream with ETIMEDOUT; -1 waits for ever.
class SyncSockIn final : public SyncInStream {
public:
    explicit SyncSockIn(int fd, int limit_ms = -1) : fd_(fd), limit_ms_(limit_ms) {}

private:
    int receive() override;
    int fd_;
    int limit_ms_;
};

class SyncSockOut final : public SyncOutStream {
public:
    explicit SyncSockOut(int fd, int limit_ms = -1) : fd_(fd), limit_ms_(limit_ms) {}

private:
    bool send(const unsigned char* data, std::size_t size) override;
    int fd_;
    int limit_ms_;
};

// Waits up to limit_ms (-1: for ever) for fd to be ready for events; false
// with errno ETIMEDOUT when it was not.
bool sync_wait_ready(int fd, short events, int limit_ms);

// The entry record as it travels.
struct SyncWireEntry {
    std::string name;  // empty: the leave marker
    std::uint32_t size = 0;
    std::uint32_t mtime = 0;
};

// Reads return false with errno set; writes false once the stream fails.
bool sync_write_uint32(SyncOutStream& out, std::uint32_t value);
bool sync_read_uint32(SyncInStream& in, std::uint32_t& value);
bool sync_write_varint(SyncOutStream& out, std::uint32_t value);
// Refuses (EPROTO) more than five bytes and values beyond 32 bits.
bool sync_read_varint(SyncInStream& in, std::uint32_t& value);
bool sync_write_string(SyncOutStream& out, std::string_view text);
// Refuses (EPROTO) texts longer than max_len before reading them.
bool sync_read_string(SyncInStream& in, std::string& text, std::size_t max_len);
bool sync_write_entry(SyncOutStream& out, const SyncWireEntry& entry);
bool sync_read_entry(SyncInStream& in, SyncWireEntry& entry, std::size_t max_name);
