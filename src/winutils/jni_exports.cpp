// The JNI exports of com.marrowind.cm.util.KivWinUtils. The receiver (class
// or object) is not used. A null class or title means "any"; a null file
// name is a failure.
#include <jni.h>

#include <cstdio>
#include <string>

#include "winutils/winutils.h"

namespace {

std::optional<std::string> utf8_of(JNIEnv* env, jstring s) {
    if (!s) return std::nullopt;
    const jchar* chars = env->GetStringChars(s, nullptr);
    if (!chars) return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(chars),
                      static_cast<std::size_t>(env->GetStringLength(s)) * 2);
    env->ReleaseStringChars(s, chars);
    return winutils_utf16le_to_utf8(bytes);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_marrowind_cm_util_KivWinUtils_nativeForceForegroundWindow(
    JNIEnv* env, jobject, jstring window_class, jstring title) {
    auto cls = utf8_of(env, window_class);
    auto name = utf8_of(env, title);
    winutils_force_foreground(cls, name);
}

JNIEXPORT jbyteArray JNICALL
Java_com_marrowind_cm_util_KivWinUtils_nativeGetModuleFileNameW(JNIEnv* env, jobject) {
    auto path = winutils_module_file_name();
    if (!path) return nullptr;
    std::string bytes = winutils_utf8_to_utf16le(*path);
    jbyteArray out = env->NewByteArray(static_cast<jsize>(bytes.size()));
    if (!out) return nullptr;
    env->SetByteArrayRegion(out, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte*>(bytes.data()));
    return out;
}

JNIEXPORT jboolean JNICALL Java_com_marrowind_cm_util_KivWinUtils_nativeSetFileHiddenW(
    JNIEnv* env, jobject, jbyteArray name, jboolean hidden) {
    if (!name) return JNI_FALSE;
    jsize len = env->GetArrayLength(name);
    if (static_cast<std::size_t>(len) > WINUTIL_MAX_NAME_UNITS * 2) {
        std::fprintf(stderr, "file name (lengh = %d) too long.\n", static_cast<int>(len));
        std::fflush(stderr);
        return JNI_FALSE;
    }
    std::string bytes(static_cast<std::size_t>(len), '\0');
    env->GetByteArrayRegion(name, 0, len, reinterpret_cast<jbyte*>(bytes.data()));
    std::string path = winutils_utf16le_to_utf8(bytes);
    // A NUL unit ends the name, as the terminator would.
    path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
    return winutils_set_file_hidden(path, hidden == JNI_TRUE) ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
