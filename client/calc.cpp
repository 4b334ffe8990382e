#include "zorvik_client.h"

int zorvik_calc(pixel *, const calc_params *) { return 0; }
