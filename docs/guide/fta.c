/* Transactional replacement: readers see the old file or the new, whole. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <kavrel.h>

static void put(const char *path, const char *text)
{
    FILE *f = fopen(path, "w");

    if (f == NULL || fputs(text, f) == EOF || fclose(f) == EOF)
        fail("cannot write %s", path);
}

int main(void)
{
    put("queues.conf", "lp0 on\nlp1 off\n");
    /* guide-begin */
    ftaent *t = openfta("queues.conf");    /* locked; new file beside it */
    FILE *in, *out;
    char line[64];

    if (t == NULL)
        fail("openfta failed with %d", errno);
    in = fdopen(dup(t->lockfd), "r");      /* the old content */
    out = fdopen(dup(t->ftafd), "w");      /* the new one */
    if (in == NULL || out == NULL)
        fail("fdopen failed with %d", errno);
    while (fscanrow(line, sizeof line, in) != NULL)
        fputs(strcmp(line, "lp1 off\n") == 0 ? "lp1 on\n" : line, out);
    fclose(in);
    if (fflush(out) == EOF) {
        closefta(t, 0);                    /* throw the new file away */
        fail("cannot write the new content");
    }
    fclose(out);
    /* On disk, renamed onto queues.conf, and the folder synced. */
    if (closefta(t, FTA_COMMIT | FTA_SYNC) == -1)
        fail("commit failed with %d", errno);
    /* guide-end */
    in = fopen("queues.conf", "r");
    while (in != NULL && fgets(line, sizeof line, in) != NULL)
        fputs(line, stdout);
    return 0;
}
