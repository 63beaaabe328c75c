/* Environment tokens: settings in a variable such as KAVREL_SVC. */
#include <stdio.h>
#include <stdlib.h>

#include <kavrel.h>

int main(void)
{
    /* guide-begin */
    char *end;
    const char *queue;

    setenv("PRINT_OPTS", "global:queue=lp0:copies=2", 1);
    /* A token counts when it begins with the name; the result points
     * behind the name, *end at the token's end. */
    queue = getxenv("PRINT_OPTS", NULL, "queue=", &end);
    if (queue != NULL)
        printf("queue %.*s\n", (int)(end - queue), queue);      /* lp0 */
    if (getxenv("PRINT_OPTS", NULL, "daemon", NULL) == NULL)
        printf("no daemon token\n");

    /* The same on a text of your own, with other separators. */
    queue = _getxenv("copies=1; queue=lp7", "; ", "queue=", &end);
    printf("queue %.*s\n", (int)(end - queue), queue);          /* lp7 */
    /* guide-end */
    return 0;
}
