// The one translation unit that compiles Asio's implementation (separate compilation).
#include <asio/impl/src.hpp>
