/* Links against the installed library and calls it without a device. */
#include <stdio.h>
#include <tambro.h>

int main(void) {
    /* Device 1 is not defined: refused before any output is opened. */
    if (TAMBRO_Init(1) != TAMBRO_ERR_ARGUMENT) return 1;
    if (TAMBRO_Free() != TAMBRO_ERR_STATE) return 1;
    puts("ok");
    return 0;
}
