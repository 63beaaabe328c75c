/* Signals, privileges and pauses. */
#include <signal.h>
#include <stdio.h>

#include <kavrel.h>

static volatile sig_atomic_t got;

static void on_term(int sig)
{
    got = sig;
}

int main(void)
{
    /* guide-begin */
    sigset_t saved;

    sigxkill(on_term);   /* one handler for the 14 termination, pipe and fault signals */

    sigxblock(&saved);   /* no handler runs until the mask is restored */
    raise(SIGTERM);
    printf("pending: term %d, io %d\n",
           sigxclpending(SIGX_TERM), sigxclpending(SIGX_IO));   /* 1, 0 */
    sigxunblock(&saved);                       /* delivered here */
    printf("handled %d\n", (int)got);

    sleepx(50);          /* 50 ms, whatever handlers run meanwhile */
    if (suid(0) == -1)   /* effective user id = real user id */
        fail("suid failed");
    /* guide-end */
    return got == SIGTERM ? 0 : 1;
}
