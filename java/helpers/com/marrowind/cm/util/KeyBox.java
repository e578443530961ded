package com.marrowind.cm.util;

import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.PrivateKey;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.spec.PKCS8EncodedKeySpec;
import java.security.spec.X509EncodedKeySpec;
import javax.crypto.Cipher;
import javax.crypto.KeyAgreement;
import javax.crypto.Mac;
import javax.crypto.spec.GCMParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * Sealing a short secret for one peer: X25519 key agreement between the two
 * parties' key pairs, an AES key drawn from the shared secret with HMAC-SHA256
 * over both public keys, and AES-GCM with a random IV. A sealed box is the IV
 * followed by the cipher text and its tag.
 */
final class KeyBox {
    private static final String CURVE = "X25519";
    private static final int IV_BYTES = 12;
    private static final int TAG_BITS = 128;
    private static final byte[] LABEL = "kiv password exchange v1".getBytes(StandardCharsets.US_ASCII);
    static final SecureRandom RANDOM = new SecureRandom();

    private KeyBox() {}

    static KeyPair generate() throws GeneralSecurityException {
        return KeyPairGenerator.getInstance(CURVE).generateKeyPair();
    }

    static PublicKey publicKey(byte[] encoded) throws GeneralSecurityException {
        return KeyFactory.getInstance(CURVE).generatePublic(new X509EncodedKeySpec(encoded));
    }

    static PrivateKey privateKey(byte[] encoded) throws GeneralSecurityException {
        return KeyFactory.getInstance(CURVE).generatePrivate(new PKCS8EncodedKeySpec(encoded));
    }

    /** The AES key the client (who encrypts) and the service (who decrypts) share. */
    static SecretKeySpec sharedKey(byte[] ownPrivate, byte[] peerPublic, byte[] clientPublic,
                                   byte[] servicePublic) throws GeneralSecurityException {
        KeyAgreement agreement = KeyAgreement.getInstance(CURVE);
        agreement.init(privateKey(ownPrivate));
        agreement.doPhase(publicKey(peerPublic), true);
        byte[] secret = agreement.generateSecret();
        try {
            Mac mac = Mac.getInstance("HmacSHA256");
            mac.init(new SecretKeySpec(secret, "HmacSHA256"));
            mac.update(LABEL);
            mac.update(clientPublic);
            mac.update(servicePublic);
            byte[] key = mac.doFinal();
            SecretKeySpec spec = new SecretKeySpec(key, "AES");
            Frames.wipe(key);
            return spec;
        } finally {
            Frames.wipe(secret);
        }
    }

    static byte[] seal(SecretKeySpec key, byte[] plain, byte[] aad) throws GeneralSecurityException {
        byte[] iv = new byte[IV_BYTES];
        RANDOM.nextBytes(iv);
        Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
        cipher.init(Cipher.ENCRYPT_MODE, key, new GCMParameterSpec(TAG_BITS, iv));
        if (aad != null) cipher.updateAAD(aad);
        byte[] sealed = cipher.doFinal(plain);
        byte[] box = new byte[IV_BYTES + sealed.length];
        System.arraycopy(iv, 0, box, 0, IV_BYTES);
        System.arraycopy(sealed, 0, box, IV_BYTES, sealed.length);
        return box;
    }

    /** The plain text; throws when the box was not sealed with this key or was altered. */
    static byte[] open(SecretKeySpec key, byte[] box, byte[] aad) throws GeneralSecurityException {
        if (box.length < IV_BYTES + TAG_BITS / 8) throw new GeneralSecurityException("short box");
        Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding");
        cipher.init(Cipher.DECRYPT_MODE, key, new GCMParameterSpec(TAG_BITS, box, 0, IV_BYTES));
        if (aad != null) cipher.updateAAD(aad);
        return cipher.doFinal(box, IV_BYTES, box.length - IV_BYTES);
    }
}
