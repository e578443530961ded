package com.marrowind.cm.util;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.util.Base64;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

/**
 * Message authentication for the product, with HMAC-SHA256.
 *
 * "-m" signs: for each key frame and message frame it writes the signed
 * form, the MAC in base64url, ":" and the message. "-r" verifies: for each
 * key frame, signed frame and maximum-length frame it writes the message, or
 * an empty frame when the MAC does not match or the message is longer than
 * the maximum. Both serve until their input ends.
 *
 * "-c" checks a client token: it reads the router's port, the token and the
 * validity window in milliseconds, and exits with 0 only when the token was
 * issued by this site for that port, is not older than the window, and names
 * the user the check is for (KIV_TOKEN_USER, else the account running the
 * check). "-i" issues such a token for the account running it: it reads the
 * router's port and writes the token. Tokens are
 * "KIVTOKEN:" user ":" issue time in ms ":" MAC, under the site key in the
 * home's var/kivmac.key (made by the first issue, owner-only).
 */
public final class MacUtilities {
    private static final int TEXT_MAX = 8192;
    private static final String TOKEN_PREFIX = "KIVTOKEN:";
    private static final long CLOCK_SKEW_MS = 5000;
    private static final int SITE_KEY_BYTES = 32;

    private MacUtilities() {}

    public static void main(String[] args) {
        String mode = args.length > 0 ? args[0] : "";
        int code = 1;
        try {
            InputStream in = new BufferedInputStream(System.in);
            OutputStream out = new BufferedOutputStream(System.out);
            switch (mode) {
                case "-m": code = serve(in, out, true); break;
                case "-r": code = serve(in, out, false); break;
                case "-c": code = check(in) ? 0 : 1; break;
                case "-i": code = issue(in, out); break;
                default:
                    System.err.println("MacUtilities: unknown mode '" + mode + "'");
                    code = 2;
            }
            out.flush();
        } catch (Exception e) {
            System.err.println("MacUtilities " + mode + " failed: " + e.getMessage());
            code = 1;
        }
        System.exit(code);
    }

    private static int serve(InputStream in, OutputStream out, boolean sign) throws Exception {
        while (true) {
            byte[] key = Frames.read(in, TEXT_MAX);
            if (key == null) return 0;
            if (sign) {
                String message = Frames.requireText(in, TEXT_MAX);
                Frames.write(out, (mac(key, message) + ":" + message).getBytes(StandardCharsets.UTF_8));
            } else {
                String signed = Frames.requireText(in, TEXT_MAX);
                long max = Long.parseLong(Frames.requireText(in, 32).trim());
                Frames.write(out, verify(key, signed, max).getBytes(StandardCharsets.UTF_8));
            }
            Frames.wipe(key);
        }
    }

    private static String verify(byte[] key, String signed, long max) throws Exception {
        int colon = signed.indexOf(':');
        if (colon < 0) return "";
        String message = signed.substring(colon + 1);
        if (!equal(mac(key, message), signed.substring(0, colon))) return "";
        if (message.getBytes(StandardCharsets.UTF_8).length > max) return "";
        return message;
    }

    private static boolean check(InputStream in) throws Exception {
        String port = Frames.requireText(in, 32);
        String token = Frames.requireText(in, TEXT_MAX);
        long window = Long.parseLong(Frames.requireText(in, 32).trim());
        if (!token.startsWith(TOKEN_PREFIX)) return false;
        int macAt = token.lastIndexOf(':');
        int timeAt = token.lastIndexOf(':', macAt - 1);
        if (timeAt < TOKEN_PREFIX.length()) return false;
        String user = token.substring(TOKEN_PREFIX.length(), timeAt);
        long issued;
        try {
            issued = Long.parseLong(token.substring(timeAt + 1, macAt));
        } catch (NumberFormatException e) {
            return false;
        }
        byte[] key = siteKey(false);
        if (key == null) return false;
        String body = token.substring(0, macAt);
        boolean macOk = equal(mac(key, body + ":" + port), token.substring(macAt + 1));
        Frames.wipe(key);
        long now = System.currentTimeMillis();
        boolean fresh = issued <= now + CLOCK_SKEW_MS && now - issued <= window;
        return macOk && fresh && user.equals(expectedUser());
    }

    private static int issue(InputStream in, OutputStream out) throws Exception {
        String port = Frames.requireText(in, 32);
        String body = TOKEN_PREFIX + System.getProperty("user.name") + ":" + System.currentTimeMillis();
        byte[] key = siteKey(true);
        Frames.write(out, (body + ":" + mac(key, body + ":" + port)).getBytes(StandardCharsets.UTF_8));
        Frames.wipe(key);
        return 0;
    }

    private static String expectedUser() {
        String user = System.getenv("KIV_TOKEN_USER");
        return user != null && !user.isEmpty() ? user : System.getProperty("user.name");
    }

    private static String mac(byte[] key, String text) throws Exception {
        Mac mac = Mac.getInstance("HmacSHA256");
        mac.init(new SecretKeySpec(key.length == 0 ? new byte[1] : key, "HmacSHA256"));
        return Base64.getUrlEncoder().withoutPadding()
                .encodeToString(mac.doFinal(text.getBytes(StandardCharsets.UTF_8)));
    }

    private static boolean equal(String a, String b) {
        return MessageDigest.isEqual(a.getBytes(StandardCharsets.UTF_8), b.getBytes(StandardCharsets.UTF_8));
    }

    /** The product home: KIV_HOME, else the folder above the one holding these classes. */
    static Path productHome() throws URISyntaxException {
        String env = System.getenv("KIV_HOME");
        if (env != null && !env.isEmpty()) return Paths.get(env);
        Path where = Paths.get(MacUtilities.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        Path lib = where.getParent();  // lib/kivjava.jar or lib/java
        return lib.getParent();
    }

    private static byte[] siteKey(boolean create) throws Exception {
        Path file = productHome().resolve("var").resolve("kivmac.key");
        if (Files.exists(file, LinkOption.NOFOLLOW_LINKS)) {
            byte[] raw = Files.readAllBytes(file);
            if (raw.length != SITE_KEY_BYTES) throw new IOException("damaged site key " + file);
            return raw;
        }
        if (!create) return null;
        byte[] raw = new byte[SITE_KEY_BYTES];
        KeyBox.RANDOM.nextBytes(raw);
        Files.createDirectories(file.getParent());
        KivRCFile.replace(file, raw);
        return raw;
    }
}
