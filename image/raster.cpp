#include "image/raster.h"
