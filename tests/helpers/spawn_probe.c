/*
 * spawn_probe OUT: writes to the file OUT one line "FD DEV:INO" for every
 * descriptor open when the program starts. All of them are looked at before
 * OUT is opened, so OUT itself never shows up.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    char text[8192];
    size_t len = 0;
    DIR *dir;
    struct dirent *e;
    int out;
    if (argc != 2)
        return 2;
    dir = opendir("/proc/self/fd");
    if (dir == NULL)
        return 3;
    while ((e = readdir(dir)) != NULL && len < sizeof text - 64) {
        struct stat st;
        int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == dirfd(dir) || fstat(fd, &st) != 0)
            continue;
        len += (size_t)snprintf(text + len, sizeof text - len, "%d %llu:%llu\n", fd,
                                (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    }
    closedir(dir);
    out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || write(out, text, len) != (ssize_t)len)
        return 3;
    close(out);
    return 0;
}
