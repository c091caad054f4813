#define _POSIX_C_SOURCE 200809L
#include "core/console_line.h"

#include <stdio.h>

void console_line(const char* text) {
    // Held across the text, its newline and the flush: no other write to
    // standard output can come between them. The stream's own calls take the
    // lock again (it is recursive); an inlined putc_unlocked would touch the
    // stream's buffer from our code, where ThreadSanitizer, which does not
    // model this lock, reports it as raced.
    flockfile(stdout);
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}
