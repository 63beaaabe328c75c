/* The cleanup stack: handlers run newest first, at exit or on demand. */
#include <stdint.h>
#include <stdio.h>

#include <kavrel.h>

/* guide-begin */
static void say(intptr_t word)
{
    printf("cleanup %ld\n", (long)word);
}

int main(void)
{
    int level;

    _addcleanup(say, 1);
    _addcleanup(say, 2);
    level = _addcleanup(say, 3);
    _docleanup2(level);          /* "cleanup 3" now */
    printf("returning\n");
    return 0;                    /* exit runs "cleanup 2", "cleanup 1" */
}
/* guide-end */
