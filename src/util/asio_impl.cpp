// The one translation unit that compiles Asio's and Beast's implementations
// (separate compilation keeps every other file's build short).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
