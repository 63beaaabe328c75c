/*
 * exit_probe DIR HOW END: makes a temporary file in DIR, which the library
 * removes at exit, then two cleanup entries above it: "mid", which writes
 * "mid ", and on top "top", which writes "top " and ends the process by HOW
 * ("exit": exit(7); "fail": fail(), status 1). The program itself ends by
 * END: "exit" (exit(0)) or "return" (from main with 0).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kavrel.h"

static const char *how;

static void say(const char *s)
{
    if (write(1, s, strlen(s)) < 0)
        _exit(3);
}

static void mid(intptr_t arg)
{
    (void)arg;
    say("mid ");
}

static void top(intptr_t arg)
{
    (void)arg;
    say("top ");
    if (strcmp(how, "fail") == 0)
        fail("top ends the process");
    exit(7);
}

int main(int argc, char **argv)
{
    char path[4096];
    if (argc != 4 || strlen(argv[1]) + 16 > sizeof path)
        return 2;
    how = argv[2];
    if (tmpnfd(argv[1], "t", path, 0600) < 0)
        return 3;
    if (_addcleanup(mid, 0) < 0 || _addcleanup(top, 0) < 0)
        return 3;
    if (strcmp(argv[3], "exit") == 0)
        exit(0);
    return 0;
}
