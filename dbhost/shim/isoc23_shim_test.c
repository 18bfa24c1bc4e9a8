/* The shim's names must behave as the classic functions do, for the forms the engine parses. */
#include <stdio.h>
#include <string.h>

/* Runs the four forwarding functions on fixed inputs and compares the results. A failed check is
   printed and counted without stopping, so one run reports them all, and the exit status is 1 if
   any failed. These prototypes must match the shim's definitions by hand, as no shared header
   compares them. */
long __isoc23_strtol(const char *text, char **end, int base);
long long __isoc23_strtoll(const char *text, char **end, int base);
unsigned long long __isoc23_strtoull(const char *text, char **end, int base);
int __isoc23_sscanf(const char *text, const char *format, ...);

static int failures = 0;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        failures++;
    }
}

int main(void) {
    char *end = NULL;
    expect(__isoc23_strtol("-42 rest", &end, 10) == -42 && strcmp(end, " rest") == 0, "strtol stops at the first non-digit");
    expect(__isoc23_strtol("ff", NULL, 16) == 255, "strtol reads hexadecimal");
    expect(__isoc23_strtoll("-9223372036854775807", NULL, 10) == -9223372036854775807LL, "strtoll reads 64-bit values");
    expect(__isoc23_strtoull("18446744073709551615", NULL, 10) == 18446744073709551615ULL, "strtoull reads the largest value");
    /* Base 0 takes the base from the prefix: "0x" selects 16, so "0x10" gives 16. */
    expect(__isoc23_strtoull("0x10", NULL, 0) == 16, "strtoull detects the base");

    int major = 0, minor = 0;
    char name[8] = {0};
    /* %7s leaves the eighth byte of name for the terminator. */
    expect(__isoc23_sscanf("glibc 2.36", "%7s %d.%d", name, &major, &minor) == 3, "sscanf counts its conversions");
    expect(strcmp(name, "glibc") == 0 && major == 2 && minor == 36, "sscanf fills its arguments");
    expect(__isoc23_sscanf("x", "%d", &major) == 0, "sscanf reports no match");
    return failures == 0 ? 0 : 1;
}
