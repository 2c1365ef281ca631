// asio's own functions, compiled once here for the whole platform instead of inline in every file
// that includes its headers: the platform's objects are built with ASIO_SEPARATE_COMPILATION,
// which leaves those functions declared only. They stay inside the library like the rest of asio
// (ASIO_DISABLE_VISIBILITY, the version script).
#include <asio/impl/src.hpp>
