// The table of inputs, made of the rows their files declare.
#include "cli/inputs.h"
#include "cli/inputs/rows.h"

const std::vector<const InputFormat*>& input_formats()
{
    // An SDTS transfer first: a folder or an archive that holds no input
    // is read as one, which says what module it lacks.
    static const std::vector<const InputFormat*> table{&sdts_input, &usgs_dem_input};
    return table;
}
