/*
 * Calls the read, free and version functions from C, so the header must compile as C.
 */
#include "tarnwick.h"

int header_compiles_as_c99(void) {
    char *text = tarnwick_read();
    tarnwick_free_string(text);
    return tarnwick_version() != 0;
}
