/* glibc 2.38 redirects strtol and friends to __isoc23_* names when C23 is on; the engine binding
 * was built against such a glibc. Older glibc lacks the names, so forward them to the classic
 * functions, whose behaviour differs only in accepting "0b" prefixes, which the engine never parses. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

long __isoc23_strtol(const char *text, char **end, int base) {
    return strtol(text, end, base);
}

long long __isoc23_strtoll(const char *text, char **end, int base) {
    return strtoll(text, end, base);
}

unsigned long long __isoc23_strtoull(const char *text, char **end, int base) {
    return strtoull(text, end, base);
}

int __isoc23_sscanf(const char *text, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int count = vsscanf(text, format, args);
    va_end(args);
    return count;
}
