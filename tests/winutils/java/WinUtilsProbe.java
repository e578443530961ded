import com.marrowind.cm.util.KivWinUtils;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * Calls the native helpers as the desktop client does and prints what they
 * answer, one line per call:
 *   module                    the module path, then the JVM's own command
 *   hide PATH true|false      the result for PATH
 *   hide-odd PATH true|false  the same with one stray byte after the name
 *   hide-units N              the result for a name of N UTF-16 units
 *   raise CLASS TITLE         "-" stands for null; prints "done"
 */
public final class WinUtilsProbe {
    private static byte[] utf16(String s) {
        return s.getBytes(StandardCharsets.UTF_16LE);
    }

    public static void main(String[] args) {
        switch (args[0]) {
            case "module": {
                byte[] path = KivWinUtils.nativeGetModuleFileNameW();
                System.out.println(path == null ? "null" : new String(path, StandardCharsets.UTF_16LE));
                System.out.println(ProcessHandle.current().info().command().orElse(""));
                break;
            }
            case "hide":
                System.out.println(KivWinUtils.nativeSetFileHiddenW(utf16(args[1]), Boolean.parseBoolean(args[2])));
                break;
            case "hide-odd": {
                byte[] name = utf16(args[1]);
                byte[] odd = Arrays.copyOf(name, name.length + 1);
                odd[name.length] = 'x';
                System.out.println(KivWinUtils.nativeSetFileHiddenW(odd, Boolean.parseBoolean(args[2])));
                break;
            }
            case "hide-units": {
                char[] name = new char[Integer.parseInt(args[1])];
                Arrays.fill(name, 'a');
                System.out.println(KivWinUtils.nativeSetFileHiddenW(utf16(new String(name)), true));
                break;
            }
            case "raise":
                KivWinUtils.nativeForceForegroundWindow(args[1].equals("-") ? null : args[1],
                                                        args[2].equals("-") ? null : args[2]);
                System.out.println("done");
                break;
            default:
                System.exit(2);
        }
    }
}
