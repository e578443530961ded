package com.marrowind.cm.util;

/**
 * The desktop client's native helpers, in libKivWinUtils.so. File names and
 * the module path travel as UTF-16LE bytes without a terminator.
 */
public final class KivWinUtils {
    static {
        System.loadLibrary("KivWinUtils");
    }

    private KivWinUtils() {}

    /** Brings the window with this class and title (null: any) to the front. */
    public static native void nativeForceForegroundWindow(String windowClass, String title);

    /** The running executable's full path, or null. */
    public static native byte[] nativeGetModuleFileNameW();

    /** Sets or clears the file's hidden flag; true when it is then as asked. */
    public static native boolean nativeSetFileHiddenW(byte[] fileName, boolean hidden);
}
