/* Program search: PATH, or a list of directories of your own. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kavrel.h>

int main(void)
{
    /* guide-begin */
    const char *path = getenv("PATH");
    const char *const dirs[] = {"/nonexistent", "/bin", "/usr/bin", NULL};
    char *buf;
    int i;

    if (path == NULL)
        fail("PATH is not set");
    buf = malloc(strlen(path) + strlen("sh") + 2);   /* always enough */
    if (buf == NULL || findp("sh", buf) == -1)
        fail("sh is not on PATH (%d)", errno);
    printf("sh is %s\n", buf);
    free(buf);

    i = findpv("sh", dirs);
    if (i == -1)
        fail("sh is in none of the directories");
    printf("first directory with sh: %s\n", dirs[i]);
    /* guide-end */
    return 0;
}
