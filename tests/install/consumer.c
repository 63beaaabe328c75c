/*
 * A program built against an installed kavrel, once through pkg-config and
 * once through find_package(kavrel): it reads the version data, a token of
 * KAVREL_SVC, and the output of a child started with pspawn.
 */
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <kavrel.h>

int main(void)
{
    char *end = NULL;
    const char *queue = getxenv("KAVREL_SVC", NULL, "queue=", &end);
    pproc child;
    char line[64];
    int status;

    note("%s", strFileVer);
    if (queue == NULL)
        fail("no queue= token in KAVREL_SVC");
    note("queue %.*s", (int)(end - queue), queue);

    if (pspawn(&child, PS_OUT_PIPE, "echo", "echo", "spawned", (char *)NULL) == -1)
        fail("pspawn failed");
    if (fscanrow(line, sizeof line, child.out) == NULL)
        fail("no output from the child");
    fclose(child.out);
    if (waitpid(child.pid, &status, 0) != child.pid || status != 0)
        fail("the child failed with status %d", status);
    line[strcspn(line, "\n")] = '\0';
    note("child said %s", line);
    return 0;
}
