/* SPDX-License-Identifier: BSD-3-Clause */
/* The smallest outside caller of an installed libtolvane: compiled as C
 * against the installed header, linked against the installed library. */
#include <stdio.h>
#include <tolvane.h>

int main(void) {
    printf("kiln_is_rapl_available: %s\n", kiln_is_rapl_available() ? "true" : "false");
    printf("kiln_is_tracking: %s\n", kiln_is_tracking() ? "true" : "false");
    return 0;
}
