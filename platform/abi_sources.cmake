# Sources of the binary interface, added to corvane_platform.
