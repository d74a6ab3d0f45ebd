/*
 * hello_skf: lists the keys attached, connects to the first one, reads its
 * device information and prints its label and serial number.
 *
 *   cc -std=c99 hello_skf.c $(pkg-config --cflags --libs zephskf) -o hello_skf
 */
#include <stdio.h>
#include <string.h>

#include <zephskf/skf.h>

static int fail(const char *call, ULONG rc)
{
    fprintf(stderr, "%s failed: 0x%08lX\n", call, (unsigned long)rc);
    return 1;
}

int main(void)
{
    char names[256];
    ULONG size = sizeof names;
    DEVHANDLE dev = NULL;
    DEVINFO info;
    const char *name;
    ULONG rc;

    /* Each name (a key's serial number) ends with a zero byte; an empty name ends the list. */
    rc = SKF_EnumDev(TRUE, names, &size);
    if (rc == SAR_FAIL) {
        fprintf(stderr, "no key attached\n");
        return 1;
    }
    if (rc != SAR_OK)
        return fail("SKF_EnumDev", rc);
    for (name = names; *name != '\0'; name += strlen(name) + 1)
        printf("key: %s\n", name);

    rc = SKF_ConnectDev(names, &dev);
    if (rc != SAR_OK)
        return fail("SKF_ConnectDev", rc);

    memset(&info, 0, sizeof info);
    rc = SKF_GetDevInfo(dev, &info);
    if (rc != SAR_OK) {
        SKF_DisConnectDev(dev);
        return fail("SKF_GetDevInfo", rc);
    }
    /* The text fields are zero-terminated within their fixed width. */
    printf("label: %.*s\n", (int)sizeof info.Label, info.Label);
    printf("serial number: %.*s\n", (int)sizeof info.SerialNumber, info.SerialNumber);
    printf("free space: %lu of %lu bytes\n", (unsigned long)info.FreeSpace, (unsigned long)info.TotalSpace);

    SKF_DisConnectDev(dev);
    return 0;
}
