package com.marrowind.cm.util;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.security.KeyPair;
import javax.crypto.spec.SecretKeySpec;

/**
 * The key helper of the password exchange. Arguments: verbosity, then
 * "makekey" (writes a new public key frame and private key frame),
 * "encrypt" (reads own public key, own private key, the service's public key
 * and the nonce-and-password frame; writes the sealed frame) or "decrypt"
 * (reads own public key, own private key, the client's public key and the
 * sealed frame; writes the nonce-and-password frame).
 */
public final class TQNP {
    private static final int KEY_MAX = 1024;

    private TQNP() {}

    public static void main(String[] args) {
        boolean verbose = args.length > 0 && !args[0].equals("0");
        String mode = args.length > 1 ? args[1] : "";
        try {
            InputStream in = new BufferedInputStream(System.in);
            OutputStream out = new BufferedOutputStream(System.out);
            switch (mode) {
                case "makekey": makeKey(out); break;
                case "encrypt": exchange(in, out, true); break;
                case "decrypt": exchange(in, out, false); break;
                default:
                    System.err.println("TQNP: unknown mode '" + mode + "'");
                    System.exit(2);
            }
            out.flush();
        } catch (Exception e) {
            if (verbose) System.err.println("TQNP " + mode + " failed: " + e.getMessage());
            System.exit(1);
        }
    }

    private static void makeKey(OutputStream out) throws Exception {
        KeyPair pair = KeyBox.generate();
        Frames.write(out, pair.getPublic().getEncoded());
        byte[] secret = pair.getPrivate().getEncoded();
        Frames.write(out, secret);
        Frames.wipe(secret);
    }

    private static void exchange(InputStream in, OutputStream out, boolean encrypt) throws Exception {
        byte[] ownPublic = Frames.require(in, KEY_MAX);
        byte[] ownPrivate = Frames.require(in, KEY_MAX);
        byte[] peerPublic = Frames.require(in, KEY_MAX);
        byte[] clientPublic = encrypt ? ownPublic : peerPublic;
        byte[] servicePublic = encrypt ? peerPublic : ownPublic;
        SecretKeySpec key = KeyBox.sharedKey(ownPrivate, peerPublic, clientPublic, servicePublic);
        Frames.wipe(ownPrivate);
        byte[] input = Frames.require(in, KEY_MAX);
        byte[] output = encrypt ? KeyBox.seal(key, input, servicePublic)
                                : KeyBox.open(key, input, servicePublic);
        Frames.wipe(input);
        Frames.write(out, output);
        Frames.wipe(output);
    }
}
