# Tests of listing, connecting, writing, reading and disconnecting.
