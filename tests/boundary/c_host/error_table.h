/* The table of result codes as a host in C reads it: corvane/errors.h alone. */
#ifndef CORVANE_TEST_C_HOST_ERROR_TABLE_H
#define CORVANE_TEST_C_HOST_ERROR_TABLE_H

/* Every row of the table: a value of its own, a name and a message, found again by the lookups,
 * and each code a host compares with at the value it has always had. */
void test_error_table(void);

#endif
