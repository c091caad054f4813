#define _POSIX_C_SOURCE 200809L
#include "core/console_line.h"

#include <stdio.h>

void console_line(const char* text) {
    // Held across the text, its newline and the flush: no other write to
    // standard output can come between them.
    flockfile(stdout);
    fputs(text, stdout);
    putc_unlocked('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}
