// Compiled once for the whole program (separate compilation keeps build times down).
#include <boost/beast/src.hpp>
