// The file operations and race hooks that the data connections call.
#pragma once
#include "file.h"
#include "race.h"
