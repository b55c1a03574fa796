// The rows of the table of inputs, each declared in its own file.
#ifndef QUORVEL_INPUT_ROWS_H
#define QUORVEL_INPUT_ROWS_H

#include "cli/inputs.h"

extern const InputFormat sdts_input;     // inputs/sdts.cpp
extern const InputFormat usgs_dem_input; // inputs/usgs_dem.cpp

#endif
