package com.marrowind.cm.server;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Properties;

/**
 * Settings of the product's web server, for the programs that start it or
 * name its address. They are read from the home's etc/server.properties:
 * "protocol" (http or https, http when unset), "keystore" (the key store
 * path of an https server) and any further preference by name. Commands:
 * "getServerProtocol", "getLocalKeyStore", "getPreference NAME". The answer
 * is printed on one line; a missing answer exits with 1.
 */
public final class KivServer {
    private KivServer() {}

    public static void main(String[] args) {
        try {
            Properties settings = load();
            String answer = null;
            String command = args.length > 0 ? args[0] : "";
            switch (command) {
                case "getServerProtocol":
                    answer = settings.getProperty("protocol", "http").trim();
                    if (!answer.equals("http") && !answer.equals("https")) answer = null;
                    break;
                case "getLocalKeyStore":
                    answer = settings.getProperty("keystore");
                    break;
                case "getPreference":
                    // A preference nobody set is empty, not an error.
                    if (args.length > 1) answer = settings.getProperty(args[1], "");
                    break;
                default:
                    System.err.println("KivServer: unknown command '" + command + "'");
            }
            if (answer == null) System.exit(1);
            System.out.println(answer);
            System.exit(0);
        } catch (IOException e) {
            System.err.println("KivServer: " + e.getMessage());
            System.exit(1);
        }
    }

    private static Properties load() throws IOException {
        Properties settings = new Properties();
        String home = System.getenv("KIV_HOME");
        if (home == null || home.isEmpty()) return settings;
        Path file = Paths.get(home, "etc", "server.properties");
        if (!Files.isRegularFile(file)) return settings;
        try (InputStream in = Files.newInputStream(file)) {
            settings.load(in);
        }
        return settings;
    }
}
