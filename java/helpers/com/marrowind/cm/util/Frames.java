package com.marrowind.cm.util;

import java.io.ByteArrayOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * The frames the product's programs exchange with its helpers on pipes: five
 * ASCII decimal digits of payload length, then the payload.
 */
final class Frames {
    static final int MAX_LENGTH = 99999;

    private Frames() {}

    /** One frame of at most max bytes; null at a clean end of input. */
    static byte[] read(InputStream in, int max) throws IOException {
        byte[] head = readExactly(in, 5, true);
        if (head == null) return null;
        int length = 0;
        for (byte b : head) {
            if (b < '0' || b > '9') throw new IOException("malformed frame length");
            length = length * 10 + (b - '0');
        }
        if (length > max) throw new IOException("frame too long (" + length + ", max " + max + ")");
        return readExactly(in, length, false);
    }

    /** A frame that must be there. */
    static byte[] require(InputStream in, int max) throws IOException {
        byte[] frame = read(in, max);
        if (frame == null) throw new EOFException("input ended before a frame");
        return frame;
    }

    static String requireText(InputStream in, int max) throws IOException {
        return new String(require(in, max), StandardCharsets.UTF_8);
    }

    static void write(OutputStream out, byte[] payload) throws IOException {
        if (payload.length > MAX_LENGTH) throw new IOException("frame too long");
        out.write(String.format("%05d", payload.length).getBytes(StandardCharsets.US_ASCII));
        out.write(payload);
        out.flush();
    }

    /** Overwrites a secret once it is no longer needed. */
    static void wipe(byte[] secret) {
        if (secret != null) Arrays.fill(secret, (byte) 0);
    }

    private static byte[] readExactly(InputStream in, int n, boolean endAllowed) throws IOException {
        ByteArrayOutputStream buf = new ByteArrayOutputStream(n);
        byte[] chunk = new byte[Math.min(Math.max(n, 1), 8192)];
        int got = 0;
        while (got < n) {
            int r = in.read(chunk, 0, Math.min(chunk.length, n - got));
            if (r < 0) {
                if (got == 0 && endAllowed) return null;
                throw new EOFException("input ended inside a frame");
            }
            buf.write(chunk, 0, r);
            got += r;
        }
        byte[] bytes = buf.toByteArray();
        Arrays.fill(chunk, (byte) 0);
        return bytes;
    }
}
