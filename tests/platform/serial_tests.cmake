# Tests of the serial services, added to platform_tests.
