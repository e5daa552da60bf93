#include "weft.h"
