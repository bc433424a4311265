#pragma once
// CLIPS's C interface, for the library's own sources only. Its headers declare no C linkage
// and define macros with common names (SetValue, GetType, ...), which break other code that
// includes them, GoogleTest among it: no public header and no test may include this one.

extern "C" {
#include <clips/clips.h>
// gensym*, for the names the library gives instances it makes without the parser.
#include <clips/miscfun.h>
}
