// The record layout checks of layout.c, compiled as C++.
#include "layout.c"
