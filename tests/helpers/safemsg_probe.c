/* Writes two signal-safe lines for a tracer to count: an error line with
 * both prefixes, and an information line longer than the line buffer. */
#include <string.h>

#include "kavrel.h"

int main(void)
{
    static char big[5001];
    memset(big, 'x', 5000);
    _msgctl(MSG_FORMAT | MSG_TSTAMP | MSG_PID);
    _emsg("probe %s", "line");
    _info("%s", big);
    return 0;
}
