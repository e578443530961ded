package com.marrowind.cm.util;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import javax.crypto.spec.SecretKeySpec;

/**
 * The user's password file ~/.kivrc: one line per host, the host name, a tab
 * and the host's password sealed with AES-GCM (the host name bound in) under
 * a random key kept in ~/.kivrc.key. Both files are the user's alone.
 * Arguments: verbosity, then "kivrc_write" (reads the host and password
 * frames) or "kivrc_read" (reads the host frame and an empty frame, writes
 * the password frame; exits with 1 when no password is stored).
 */
public final class KivRCFile {
    private static final int TEXT_MAX = 1024;
    private static final int PASSWORD_MAX = 39;
    private static final int KEY_BYTES = 32;

    private KivRCFile() {}

    public static void main(String[] args) {
        boolean verbose = args.length > 0 && !args[0].equals("0");
        String mode = args.length > 1 ? args[1] : "";
        try {
            InputStream in = new BufferedInputStream(System.in);
            OutputStream out = new BufferedOutputStream(System.out);
            String host = Frames.requireText(in, TEXT_MAX);
            byte[] password = Frames.require(in, TEXT_MAX);
            if (host.isEmpty() || host.indexOf('\t') >= 0 || host.indexOf('\n') >= 0)
                throw new IOException("invalid host name");
            int code;
            switch (mode) {
                case "kivrc_write": code = store(host, password); break;
                case "kivrc_read": code = fetch(host, out); break;
                default:
                    System.err.println("KivRCFile: unknown mode '" + mode + "'");
                    code = 2;
            }
            Frames.wipe(password);
            out.flush();
            System.exit(code);
        } catch (Exception e) {
            if (verbose) System.err.println("KivRCFile " + mode + " failed: " + e.getMessage());
            System.exit(1);
        }
    }

    static Path home() {
        String home = System.getenv("HOME");
        return Paths.get(home != null && !home.isEmpty() ? home : System.getProperty("user.home"));
    }

    private static int store(String host, byte[] password) throws Exception {
        if (password.length > PASSWORD_MAX) throw new IOException("password too long");
        Path file = home().resolve(".kivrc");
        List<String> lines = readLines(file);
        lines.removeIf(line -> line.startsWith(host + "\t"));
        if (password.length > 0) {
            SecretKeySpec key = fileKey(true);
            byte[] box = KeyBox.seal(key, password, host.getBytes(StandardCharsets.UTF_8));
            lines.add(host + "\t" + Base64.getEncoder().encodeToString(box));
        }
        replace(file, String.join("\n", lines) + (lines.isEmpty() ? "" : "\n"));
        return 0;
    }

    private static int fetch(String host, OutputStream out) throws Exception {
        for (String line : readLines(home().resolve(".kivrc"))) {
            if (!line.startsWith(host + "\t")) continue;
            SecretKeySpec key = fileKey(false);
            if (key == null) return 1;
            byte[] box = Base64.getDecoder().decode(line.substring(host.length() + 1));
            byte[] password = KeyBox.open(key, box, host.getBytes(StandardCharsets.UTF_8));
            Frames.write(out, password);
            Frames.wipe(password);
            return 0;
        }
        return 1;
    }

    private static List<String> readLines(Path file) throws IOException {
        if (!Files.exists(file, LinkOption.NOFOLLOW_LINKS)) return new ArrayList<>();
        return new ArrayList<>(Files.readAllLines(file, StandardCharsets.UTF_8));
    }

    /** The user's file key; made on first need when create is set, else null when missing. */
    private static SecretKeySpec fileKey(boolean create) throws Exception {
        Path file = home().resolve(".kivrc.key");
        if (Files.exists(file, LinkOption.NOFOLLOW_LINKS)) {
            byte[] raw = Files.readAllBytes(file);
            if (raw.length != KEY_BYTES) throw new IOException("damaged key file " + file);
            SecretKeySpec key = new SecretKeySpec(raw, "AES");
            Frames.wipe(raw);
            return key;
        }
        if (!create) return null;
        byte[] raw = new byte[KEY_BYTES];
        KeyBox.RANDOM.nextBytes(raw);
        replace(file, raw);
        SecretKeySpec key = new SecretKeySpec(raw, "AES");
        Frames.wipe(raw);
        return key;
    }

    static void replace(Path file, String text) throws IOException {
        replace(file, text.getBytes(StandardCharsets.UTF_8));
    }

    /** Writes beside the file with owner-only access, syncs, and renames over it. */
    static void replace(Path file, byte[] bytes) throws IOException {
        Path dir = file.toAbsolutePath().getParent();
        Path temp = Files.createTempFile(dir, file.getFileName().toString(), ".new",
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
        try {
            try (FileChannel ch = FileChannel.open(temp, StandardOpenOption.WRITE)) {
                java.nio.ByteBuffer buf = java.nio.ByteBuffer.wrap(bytes);
                while (buf.hasRemaining()) ch.write(buf);
                ch.force(true);
            }
            Files.move(temp, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        } finally {
            Files.deleteIfExists(temp);
        }
    }
}
