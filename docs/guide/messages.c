/* Messages: five levels, one control word for all of them. */
#include <kavrel.h>

int main(int argc, char **argv)
{
    /* guide-begin */
    int old;

    note("to standard output");
    wmsg("warnings and errors go to standard error");
    dbug("not written: debugging is off at start");

    /* Levels replace the current set; prefixes need MSG_FORMAT. */
    old = _msgctl(MSG_FORMAT | MSG_PID | MSG_EMSG | MSG_NOTE | MSG_DBUG);
    dbug("with the process id in front");
    info("not written: info is off now");
    _msgctl(old | MSG_FORMAT);         /* everything as it was */

    if (argc > 1)
        fail("unexpected argument %s", argv[1]);   /* message, exit(1) */
    /* guide-end */
    return 0;
}
