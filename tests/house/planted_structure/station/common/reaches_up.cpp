#include "core/above.h"
