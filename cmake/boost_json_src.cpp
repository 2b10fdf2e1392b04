// Boost.JSON compiled once, from its headers, for builds without the
// compiled Boost libraries (the Windows cross build).
#include <boost/json/src.hpp>
