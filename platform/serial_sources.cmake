# Sources of the serial services, added to corvane_platform.
