/* Stream scanning: lines with any line ending, and waiting for a reply. */
#include <stdio.h>

#include <kavrel.h>

int main(void)
{
    /* guide-begin */
    const char *const replies[] = {"OK", "ERROR", NULL};
    FILE *f = tmpfile();
    char line[64];
    int i, which;

    if (f == NULL)
        fail("no temporary file");
    fputs("first\r\nsecond\rthird\n+ready: OK\n", f);
    rewind(f);
    for (i = 0; i < 3; i++)            /* CR LF, CR, LF: each one LF */
        if (fscanrow(line, sizeof line, f) != NULL)
            printf("line: %s", line);
    which = fnstrv(f, 100, replies);   /* at most 100 characters */
    printf("reply: %s\n", which >= 0 ? replies[which] : "none");   /* OK */
    fclose(f);
    /* guide-end */
    return which == 0 ? 0 : 1;
}
