/* A program of another maker's kind: downloads the URL through the agent with the C interface,
 * waits for it to complete, pauses it and deletes it, one line per step. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <time.h>
#include <zv.h>

static void pause_a_little(void) {
    struct timespec wait = {0, 100 * 1000 * 1000};
    nanosleep(&wait, NULL);
}

int main(int argc, char** argv) {
    zv_handle* handle = NULL;
    zv_fileAttributes record = {0};
    int complete = 0;
    int result;
    if (argc < 2) return 2;
    if (zv_initialize("zv_download", &handle) != 0) {
        printf("initialize %d\n", zv_getLastError());
        return 1;
    }
    result = zv_downloadFile(handle, 0, argv[1], NULL);
    printf("download %d %d\n", result, zv_getLastError());
    for (int i = 0; i < 1200 && !complete; ++i) {
        if (zv_getFileAttributes(handle, 0, argv[1], &record, NULL) == 0 &&
            record.status == ZV_STATUS_COMPLETE)
            complete = 1;
        else
            pause_a_little();
    }
    printf("status %d %s size %lld\n", record.status, zv_fileStatusToString(record.status),
           (long long)record.size);
    zv_cleanFileAttributes(handle, &record, 0);
    result = zv_pauseFile(handle, 0, argv[1], NULL);
    printf("pause %d %d\n", result, zv_getLastError());
    result = zv_deleteFile(handle, 0, argv[1], NULL);
    printf("delete %d %d\n", result, zv_getLastError());
    printf("uninitialize %d\n", zv_uninitialize(handle, 0));
    return 0;
}
