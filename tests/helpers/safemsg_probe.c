/* Writes message lines for a tracer to count. With no argument, two
 * signal-safe lines: an error line with both prefixes, and an information
 * line longer than the line buffer. With "stdio N", N short error lines
 * through the stdio messages and then one error line of 9000 characters
 * with both prefixes. */
#include <stdlib.h>
#include <string.h>

#include "kavrel.h"

int main(int argc, char **argv)
{
    static char big[9001];
    if (argc == 3 && strcmp(argv[1], "stdio") == 0) {
        int n = atoi(argv[2]);
        for (int i = 0; i < n; i++)
            emsg("probe %d", i);
        memset(big, 'y', 9000);
        _msgctl(MSG_FORMAT | MSG_TSTAMP | MSG_PID);
        emsg("%s", big);
        return 0;
    }
    memset(big, 'x', 5000);
    _msgctl(MSG_FORMAT | MSG_TSTAMP | MSG_PID);
    _emsg("probe %s", "line");
    _info("%s", big);
    return 0;
}
